// Exit ends the whole process with code 0, also during a watch; with a media
// transfer in flight, Exit and closing the window end it within a second and
// leave no temporary file behind.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <string>
#include <vector>

#include "tests/support/fixture_server.h"
#include "tests/support/site_pages.h"
#include "tests/support/watch_fakes.h"

namespace lirabel::testing {
namespace {

void startHelper(QProcess& child, const QStringList& arguments) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QStringLiteral(LIRABEL_EXIT_HELPER), arguments);
}

TEST(ExitTest, EndsTheProcessWithCodeZero) {
  const std::vector<const char*> states = {
      "idle",      // right after start-up
      "watching",  // no summary box, no Stop
  };
  for (const char* state : states) {
    SCOPED_TRACE(state);
    QProcess child;
    startHelper(child, {QString(state)});
    ASSERT_TRUE(child.waitForStarted(10000));
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    // 3: the summary box was shown; 4: Exit returned.
    EXPECT_EQ(child.exitCode(), 0);
  }
}

TEST(ExitTest, DuringAMediaTransferEndsWithinASecondAndLeavesNoFile) {
  const std::vector<const char*> ways = {
      "media",               // Exit clicked
      "close-during-media",  // the main window closed
  };
  for (const char* way : ways) {
    SCOPED_TRACE(way);
    FixtureServer site;
    ScratchFolder folder;
    // The baseline sees the old works; the first tick, a new one.
    const std::string before = homepageFor({{site.url("/work/o1"), "900"},
                                            {site.url("/work/o2"), "800"},
                                            {site.url("/work/o3"), "700"},
                                            {site.url("/work/o4"), "600"}});
    const std::string after = oneNewWorkHomepage(site);
    site.route("/singer",
               std::vector<FixtureResponse>{page(before), page(after)});
    site.route("/work/new", page(workPageUtf8("song", site.url("/media/new"))));
    // 2 MB at about 100 KB/s: in flight for twenty seconds.
    FixtureResponse slow = page(std::string(10000, 'm'), "audio/mp4");
    slow.bodyRepeat = 200;
    slow.repeatIntervalSeconds = 0.1;
    site.route("/media/new", slow);

    QProcess child;
    startHelper(child,
                {QString(way), QString::fromStdString(site.url("/singer")),
                 QString::fromStdString(folder.path())});
    ASSERT_TRUE(child.waitForStarted(10000));
    std::string said;
    while (said.find("exiting") == std::string::npos) {
      ASSERT_TRUE(child.waitForReadyRead(30000)) << "the helper said " << said;
      said += child.readAllStandardOutput().toStdString();
    }
    QElapsedTimer took;
    took.start();
    ASSERT_TRUE(child.waitForFinished(10000));
    EXPECT_LT(took.elapsed(), 1000);
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_TRUE(folder.names().empty()) << "no temporary file is left";
  }
}

}  // namespace
}  // namespace lirabel::testing

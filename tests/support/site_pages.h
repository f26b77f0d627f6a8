// Answers of the fixture site that several watch tests serve: a page with
// its content type, and a UTF-8 work page with the three fields.
#ifndef LIRABEL_TESTS_SUPPORT_SITE_PAGES_H_
#define LIRABEL_TESTS_SUPPORT_SITE_PAGES_H_

#include <string>

#include "tests/support/fixture_server.h"
#include "tests/support/watch_fakes.h"

namespace lirabel::testing {

inline FixtureResponse page(const std::string& body,
                            const std::string& type = "text/html") {
  FixtureResponse response;
  response.headers = {{"Content-Type", type}};
  response.body = body;
  return response;
}

// A body sent a piece at a time with a pause after each.
inline FixtureResponse trickle(const std::string& piece, int pieces,
                               double pause, const std::string& type) {
  FixtureResponse response = page(piece, type);
  response.bodyRepeat = pieces;
  response.repeatIntervalSeconds = pause;
  return response;
}

// A work page declared as UTF-8 whose nickname is 歌手.
inline std::string workPageUtf8(const std::string& song,
                                const std::string& media) {
  return "<html><head><meta charset=\"utf-8\"><title>x</title></head>"
         "<script>var d = {\"playurl\":\"" +
         media + "\",\"song_name\":\"" + song +
         "\",\"nick\":\"\xE6\xAD\x8C\xE6\x89\x8B\"};</script></html>";
}

// The homepage of site when one new work, /work/new (time 1100), has come
// after three the singer had before (900, 800 and 700).
inline std::string oneNewWorkHomepage(const FixtureServer& site) {
  return homepageFor({{site.url("/work/new"), "1100"},
                      {site.url("/work/o1"), "900"},
                      {site.url("/work/o2"), "800"},
                      {site.url("/work/o3"), "700"}});
}

// A small MP4: a file type box, then a media data box of payload.
inline std::string mp4File(const std::string& payload) {
  std::string file(
      "\0\0\0\x18"
      "ftypM4A \0\0\0\0M4A isom",
      24);
  const std::size_t boxSize = 8 + payload.size();
  for (int shift = 24; shift >= 0; shift -= 8) {
    file += static_cast<char>((boxSize >> shift) & 0xFF);
  }
  return file + "mdat" + payload;
}

}  // namespace lirabel::testing

#endif  // LIRABEL_TESTS_SUPPORT_SITE_PAGES_H_

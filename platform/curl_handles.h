// One move-only owner for each kind of libcurl handle and list the HTTP
// transport and the session layer hold, and libcurl's process-wide set-up.
// Each owner releases what it holds when it goes, on every path; none may be
// shared between threads while a transfer runs.
#ifndef LIRABEL_PLATFORM_CURL_HANDLES_H_
#define LIRABEL_PLATFORM_CURL_HANDLES_H_

#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>

namespace lirabel::platform {

// True once curl_global_init has succeeded; it runs on the first call and is
// undone at exit.
bool curlReady();

struct CurlEasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlUrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;

struct CurlMultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;

// An easy handle added to a multi handle for as long as this lives. Declared
// after both handles, it goes before them: libcurl wants the easy handle out
// of the multi handle before either is cleaned up.
class CurlMultiEntry {
 public:
  CurlMultiEntry(CURLM* multi, CURL* easy)
      : multi_(multi),
        easy_(curl_multi_add_handle(multi, easy) == CURLM_OK ? easy : nullptr) {
  }
  ~CurlMultiEntry() {
    // Nothing is left to do if libcurl cannot take it out; the cleanups
    // after this still release both handles.
    if (easy_ != nullptr) (void)curl_multi_remove_handle(multi_, easy_);
  }
  CurlMultiEntry(CurlMultiEntry&& other) noexcept
      : multi_(other.multi_), easy_(std::exchange(other.easy_, nullptr)) {}
  CurlMultiEntry& operator=(CurlMultiEntry&&) = delete;
  CurlMultiEntry(const CurlMultiEntry&) = delete;
  CurlMultiEntry& operator=(const CurlMultiEntry&) = delete;

  // False when libcurl refused to add the handle.
  explicit operator bool() const { return easy_ != nullptr; }

 private:
  CURLM* multi_;
  CURL* easy_;
};

// A string that libcurl allocated.
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

// A curl_slist of header lines.
class CurlHeaderList {
 public:
  // Keeps the list as it was when libcurl cannot grow it.
  bool append(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list_.release();  // grown is the same list, one line longer
    list_.reset(grown);
    return true;
  }
  curl_slist* get() const { return list_.get(); }

 private:
  struct Free {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, Free> list_;
};

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_CURL_HANDLES_H_

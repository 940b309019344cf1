// One libcurl easy handle with its error buffer and the lists it owns, for
// the blocking mail and HTTP clients. libcurl's global set-up runs once, on
// the first handle.
#pragma once

#include <string>
#include <vector>

#include <curl/curl.h>

namespace quorvel::platform {

class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  // Null when libcurl could not make a handle.
  CURL* get() const { return curl_; }

  // A list kept until the handle goes (headers, recipients).
  curl_slist* list(const std::vector<std::string>& items);

  // Runs the transfer; empty on success, else libcurl's own error text.
  std::string perform();
  // libcurl's code for the last `perform` (CURLE_FAILED_INIT without a handle).
  CURLcode code() const { return code_; }

 private:
  CURL* curl_ = nullptr;
  std::vector<curl_slist*> lists_;
  char error_[CURL_ERROR_SIZE] = {};
  CURLcode code_ = CURLE_OK;
};

}  // namespace quorvel::platform

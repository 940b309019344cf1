/*
 * Wraps one libcurl transfer: callers set options through the raw handle and hang lists on it,
 * then perform runs it and turns the outcome into text, where an empty string means success.
 */
#include "platform/curl_easy.hpp"

#include <mutex>

namespace quorvel::platform {

CurlEasy::CurlEasy() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
  if (curl_ != nullptr) {
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  }
}

CurlEasy::~CurlEasy() {
  // The handle goes first, since its options may still point into the lists freed after it.
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  for (curl_slist* l : lists_) curl_slist_free_all(l);
}

curl_slist* CurlEasy::list(const std::vector<std::string>& items) {
  curl_slist* head = nullptr;
  for (const auto& item : items) {
    curl_slist* next = curl_slist_append(head, item.c_str());
    if (next == nullptr) break;
    head = next;
  }
  if (head != nullptr) lists_.push_back(head);
  return head;
}

std::string CurlEasy::perform() {
  if (curl_ == nullptr) {
    code_ = CURLE_FAILED_INIT;
    return "cannot create an HTTP/SMTP client handle";
  }
  // Cleared before each run, so that text left by an earlier failure is not taken for this one's.
  error_[0] = '\0';
  code_ = curl_easy_perform(curl_);
  if (code_ == CURLE_OK) return {};
  if (error_[0] != '\0') return error_;
  return curl_easy_strerror(code_);
}

}  // namespace quorvel::platform

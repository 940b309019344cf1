/*
 * Checks how thread names are fitted to the 15 bytes Linux allows beside the terminating null,
 * first as a plain string function and then on a running thread that reads its own name back.
 */
#include "base/thread.hpp"

#include <pthread.h>

#include <string>

#include <gtest/gtest.h>

namespace quorvel::thread {
namespace {

TEST(NamedThread, LongNamesAreCutToFifteenBytesOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string kept;
  };
  // With the two-byte letter last, 13 letters before it make 15 bytes and fit, while 14 make 16
  // and the whole letter goes.
  const Case cases[] = {
      {"venc", "venc"},
      {"alarm-deliver", "alarm-deliver"},
      {"123456789012345", "123456789012345"},
      {"drecv-automation-1", "drecv-automatio"},
      // "é" is two bytes: the cut would fall between them, so it goes whole.
      {"drecv-caméra-12", "drecv-caméra-1"},
      {"drecv-abcdefgé", "drecv-abcdefgé"},
      {"drecv-abcdefghé", "drecv-abcdefgh"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(os_name(c.name), c.kept) << c.name;
}

TEST(NamedThread, TheThreadCarriesItsName) {
  std::string seen;
  auto started = spawn("drecv-automation-1", [&seen] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  });
  ASSERT_TRUE(started) << started.error().full();
  // The join also makes the thread's write to seen visible to the check below.
  started->join();
  EXPECT_EQ(seen, "drecv-automatio");
}

}  // namespace
}  // namespace quorvel::thread

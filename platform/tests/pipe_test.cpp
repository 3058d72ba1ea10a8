/*
 * Runs a message server and its clients over Unix sockets in a temporary folder, and checks the
 * answers as well as the refusals. The fixture points VELMORIN_PIPE_DIR at a fresh folder before a
 * server starts, call() sends one request and collects the reply, and TearDown stops the server
 * before the folder is deleted. Sockets made by hand play the dead server and the server of
 * another user.
 */
#include "plat/pipe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name into this array, so it cannot be a string literal. The
    // folder it makes is open to its owner alone, which the server's folder check accepts.
    char tmpl[] = "/tmp/pipetestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VELMORIN_PIPE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    server_.stop();
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
    unsetenv("VELMORIN_PIPE_DIR");
  }

  // One request to the pipe TestSvr. The capacity is the room for the answer, which is then cut to
  // the count the call reported; the count starts at 0, so a failure that leaves it alone gives an
  // empty answer.
  plat::PipeResult call(const std::string& text, std::string& answer, size_t capacity = 256,
                        int timeoutMs = 5000) {
    std::vector<uint8_t> buf(capacity);
    size_t got = 0;
    auto r = plat::callNamedPipe("\\\\.\\pipe\\TestSvr", reinterpret_cast<const uint8_t*>(text.data()),
                                 text.size(), buf.data(), buf.size(), got, timeoutMs);
    answer.assign(buf.begin(), buf.begin() + static_cast<long>(got));
    return r;
  }

  std::string dir_;
  plat::PipeServer server_;
};

// A second server of a pipe that another still serves is refused and leaves the first alone; a socket
// that nobody serves any more is taken over; a folder that others may write is no place to serve.
TEST_F(PipeTest, ASecondServerIsRefusedAndAStaleSocketReplaced) {
  auto echo = [](const std::vector<uint8_t>& req) { return req; };
  ASSERT_TRUE(server_.start("TestSvr", echo));
  plat::PipeServer second;
  std::string why;
  EXPECT_FALSE(second.start("TestSvr", echo, &why));
  EXPECT_NE(why.find("already"), std::string::npos) << why;
  std::string answer;
  // The refused start must not have removed or replaced the first server's socket.
  EXPECT_EQ(call("still", answer), plat::PipeResult::Ok);
  EXPECT_EQ(answer, "still");

  // The stop has to free the path first, since bind() fails on a name that already exists.
  server_.stop();
  int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = plat::pipeSocketPath("TestSvr");
  // Copying one byte less than the field holds keeps the final zero that addr was initialised
  // with.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(stale);  // bound, never listened: nobody answers there
  ASSERT_TRUE(second.start("TestSvr", echo, &why)) << why;
  EXPECT_EQ(call("again", answer), plat::PipeResult::Ok);
  second.stop();

  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  EXPECT_FALSE(second.start("TestSvr", echo, &why));
  EXPECT_NE(why.find("writable by it alone"), std::string::npos) << why;
}

TEST_F(PipeTest, AnswersOneMessagePerCall) {
  std::string answer;
  EXPECT_EQ(call("hello", answer), plat::PipeResult::NoServer);

  // Started under the full pipe name here and under the bare one in other tests; both must lead to
  // the socket that call() reaches.
  ASSERT_TRUE(server_.start("\\\\.\\pipe\\TestSvr", [](const std::vector<uint8_t>& req) {
    std::vector<uint8_t> out(req.rbegin(), req.rend());
    // A request of more than 100 bytes gets a 1000-byte answer, which is how the 200-byte call
    // below exceeds its buffer of 256.
    if (req.size() > 100) out.resize(1000, 'x');
    return out;
  }));
  EXPECT_EQ(plat::pipeSocketPath("\\\\.\\pipe\\TestSvr"),
            dir_ + "/" + std::string(getenv("VELMORIN_IPC_PREFIX") ?: "") + "TestSvr");
  EXPECT_EQ(call("hello", answer), plat::PipeResult::Ok);
  EXPECT_EQ(answer, "olleh");
  EXPECT_EQ(call(std::string(200, 'a'), answer), plat::PipeResult::TooLarge);  // 1000 bytes into 256
  // An answer that did not fit must not spoil the next call.
  EXPECT_EQ(call("again", answer), plat::PipeResult::Ok);

  server_.stop();
  EXPECT_EQ(call("hello", answer), plat::PipeResult::NoServer);
}

TEST_F(PipeTest, SlowServerTimesOut) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  ASSERT_TRUE(server_.start("TestSvr", [&](const std::vector<uint8_t>& req) {
    std::unique_lock<std::mutex> lk(m);
    // Holds the answer back until the test releases it, so the client's 100 ms run out on a
    // machine of any speed. The flag keeps a notification sent before the wait from being lost.
    cv.wait(lk, [&] { return release; });
    return req;
  }));
  std::string answer;
  EXPECT_EQ(call("slow", answer, 256, 100), plat::PipeResult::Timeout);
  {
    std::lock_guard<std::mutex> lk(m);
    release = true;
  }
  cv.notify_all();
  server_.stop();  // the handler uses this test's locals
}

TEST_F(PipeTest, FolderOthersMayWriteToIsRefused) {
  ASSERT_TRUE(server_.start("TestSvr", [](const std::vector<uint8_t>& req) { return req; }));
  std::string answer;
  // The server keeps running throughout; only the folder's mode changes, so the client must check
  // the folder on each call and not just once.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  EXPECT_EQ(call("x", answer), plat::PipeResult::Refused);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(call("x", answer), plat::PipeResult::Ok);
}

TEST_F(PipeTest, ServerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  // A mode the client accepts, so the refusal below comes from the server's user and not from the
  // folder.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::string path = plat::pipeSocketPath("TestSvr");
  pid_t child = fork();
  if (child == 0) {
    // Bound as root, listening as nobody: the credentials the client sees are those of listen().
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // The order matters: the group is changed before the user, because a process that has given up
    // root may no longer change it, and listen() comes last so that it runs as the new user.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || chmod(path.c_str(), 0666) != 0 ||
        setgid(65534) != 0 || setuid(65534) != 0 || listen(fd, 4) != 0)
      _exit(1);
    (void)!write(ready[1], "y", 1);
    // Echoes like a proper server, so a client that skipped the user check would get Ok and an
    // answer.
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      char buf[64];
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n > 0) send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      close(c);
    }
  }
  char c = 0;
  // Waits for the child's mark; a call made earlier could find nobody listening.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  std::string answer;
  EXPECT_EQ(call("x", answer), plat::PipeResult::Refused);
  EXPECT_TRUE(answer.empty());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace

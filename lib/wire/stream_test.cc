#include "lib/wire/stream.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/wire/protocol.h"
#include "testing/matchers.h"

namespace tq::wire {
namespace {

// Both ends of a pipe, closed at the end of the test.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  void raw(const std::vector<std::uint8_t>& bytes) const {
    ASSERT_EQ(::write(write, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

// A later version of GetProcessBindingsArgs with a field the reader does not
// know, and one without the fields the reader does.
struct argsV2 {
  static constexpr std::string_view kTypeName = GetProcessBindingsArgs::kTypeName;
  int Pid = 0;
  std::string Extra;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Pid", r.Pid);
    v("Extra", r.Extra);
  }
};

TEST(RecordStream, RecordsTravelWithTheirTypeAndFieldsMatchedByName) {
  Pipe p;
  RecordWriter w(p.write);
  ASSERT_OK(w.Write(GetProcessBindingsArgs{4321, -1, "mysqld", true}));
  ASSERT_OK(w.Write(GetProcessBindingsResponse{{"127.0.0.1:3306", "[::1]:3306"}, "ns"}));
  ASSERT_OK(w.Write(argsV2{77, "ignored"}));
  ASSERT_OK(w.Write(GetVersionArgs{}));
  p.closeWrite();

  RecordReader r(p.read);
  auto args = r.Read<GetProcessBindingsArgs>();
  ASSERT_OK(args);
  EXPECT_EQ(args->Pid, 4321);
  EXPECT_EQ(args->Ppid, -1);
  EXPECT_EQ(args->NameForLog, "mysqld");
  EXPECT_TRUE(args->SortBinds);

  auto response = r.Read<GetProcessBindingsResponse>();
  ASSERT_OK(response);
  EXPECT_EQ(response->Bind, (std::vector<std::string>{"127.0.0.1:3306", "[::1]:3306"}));
  EXPECT_EQ(response->Namespace, "ns");

  auto newer = r.Read<GetProcessBindingsArgs>();
  ASSERT_OK(newer);
  EXPECT_EQ(newer->Pid, 77);
  EXPECT_EQ(newer->NameForLog, "");
  EXPECT_FALSE(newer->SortBinds);

  auto any = r.Next();
  ASSERT_OK(any);
  EXPECT_EQ(any->type, "tqproc.GetVersionArgs");
  EXPECT_ERROR(Decode<GetVersionResponse>(*any),
               "got a tqproc.GetVersionArgs record where tqproc.GetVersionResponse was expected");

  auto end = r.Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrEndOfStream));
  EXPECT_EQ(end.error().Message(), "EOF");
}

TEST(RecordStream, BrokenInputIsAnErrorNotACrash) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {"short length", {0, 0}, "unexpected EOF"},
      {"short body", {0, 0, 0, 9, 0xa0}, "unexpected EOF"},
      {"too large", {0x7f, 0xff, 0xff, 0xff}, "record of 2147483647 bytes is too large"},
      {"not cbor", {0, 0, 0, 2, 0xff, 0xff}, "malformed record"},
      {"not a map", {0, 0, 0, 1, 0x01}, "malformed record: not a map"},
      // {"value": {}} without a type
      {"no type", {0, 0, 0, 8, 0xa1, 0x65, 'v', 'a', 'l', 'u', 'e', 0xa0}, "malformed record: no type name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    p.raw(c.bytes);
    p.closeWrite();
    EXPECT_ERROR(RecordReader(p.read).Next(), c.error);
  }

  struct Mismatch {
    nlohmann::json value;
    const char* error;
  } mismatches[] = {
      {{{"Pid", "12"}}, "tqproc.GetProcessBindingsArgs: field Pid: unexpected string value"},
      {{{"Pid", 1ull << 40}}, "tqproc.GetProcessBindingsArgs: field Pid: unexpected number value"},
      {{{"SortBinds", 1}}, "tqproc.GetProcessBindingsArgs: field SortBinds: unexpected number value"},
  };
  for (const auto& m : mismatches) {
    SCOPED_TRACE(m.value.dump());
    Pipe p;
    ASSERT_OK(RecordWriter(p.write).WriteRecord(GetProcessBindingsArgs::kTypeName, m.value));
    EXPECT_ERROR(RecordReader(p.read).Read<GetProcessBindingsArgs>(), m.error);
  }
}

TEST(RecordStream, WritingToAGoneReaderFailsWithoutSignal) {
  Pipe p;
  p.closeRead();
  auto sent = RecordWriter(p.write).Write(GetVersionArgs{});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Errno(), EPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace
}  // namespace tq::wire

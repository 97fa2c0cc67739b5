/*
 * Drives the record writer and reader end to end: a test puts bytes into a descriptor, reads them
 * back and checks the decoded fields or the exact error text. Pipe carries the small streams, and
 * closing one of its ends early gives an end of stream or a reader that has gone. Larger or
 * hand-built CBOR goes through the byte builders and readFramed. Apart from the interrupt test,
 * one thread writes first and reads afterwards, so whatever goes into a pipe must fit its buffer.
 */
#include "lib/wire/stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "lib/wire/protocol.h"
#include "testing/matchers.h"

namespace tq::wire {
namespace {

// Both ends of a pipe, closed at the end of the test.
struct Pipe {
  int read = -1, write = -1;
  // When no pipe can be made both ends stay -1, and the first write then fails the test.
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
    // Resetting to -1 keeps the destructor from closing the number again, when it may already
    // belong to another descriptor.
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // Goes around RecordWriter, so a test can send partial or wrong frames. ASSERT_EQ returns from
  // this helper only; the calling test runs on after a failure.
  void raw(const std::vector<std::uint8_t>& bytes) const {
    ASSERT_EQ(::write(write, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

// A later version of GetProcessBindingsArgs with a field the reader does not
// know, and one without the fields the reader does.
struct argsV2 {
  // Sharing the type name gets these records past the name check in Decode, so the outcome depends
  // on the fields alone.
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
  // Without this the last Next below would wait for more data instead of seeing the end.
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

  // Decoding asks for the fields it knows by name: Extra is never looked up, and the absent
  // NameForLog and SortBinds keep their defaults.
  auto newer = r.Read<GetProcessBindingsArgs>();
  ASSERT_OK(newer);
  EXPECT_EQ(newer->Pid, 77);
  EXPECT_EQ(newer->NameForLog, "");
  EXPECT_FALSE(newer->SortBinds);

  auto any = r.Next();
  ASSERT_OK(any);
  EXPECT_EQ(any->type, "tqproc.GetVersionArgs");
  // The name is compared before any field is read, so even a record with an empty field map is
  // refused as the wrong type.
  EXPECT_ERROR(Decode<GetVersionResponse>(*any),
               "got a tqproc.GetVersionArgs record where tqproc.GetVersionResponse was expected");

  // Zero bytes where a length should start is a clean end; one to three bytes would be
  // ErrUnexpectedEnd.
  auto end = r.Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrEndOfStream));
  EXPECT_EQ(end.error().Message(), "EOF");
}

TEST(RecordStream, BrokenInputIsAnErrorNotACrash) {
  // Here the bytes are the whole stream, length prefix included. "short body" promises 9 bytes and
  // brings one. "too large" is refused on its length alone, before a body is read. In "not cbor"
  // the length is right, but 0xff is a break with no container open.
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
    // The two short cases need the end of the stream; with the writer open the reader would wait
    // for the remaining bytes.
    p.closeWrite();
    EXPECT_ERROR(RecordReader(p.read).Next(), c.error);
  }

  // These records are well formed, so Next accepts them and Decode refuses them: no text becomes a
  // number, 2^40 does not fit an int, and 1 is not taken for true.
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

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes repeated(const Bytes& piece, std::size_t times) {
  Bytes out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// A CBOR text string of up to 23 bytes.
Bytes text(std::string_view s) {
  Bytes out(s.begin(), s.end());
  // 0x60 marks a text string and the low five bits hold its length, so "type" starts with 0x64.
  // From 24 on those bits mean something other than a length.
  out.insert(out.begin(), static_cast<std::uint8_t>(0x60 | s.size()));
  return out;
}

// {"type": "t", "value": {"x": <field>}}
Bytes recordWith(const Bytes& field) {
  // 0xa2 and 0xa1 open maps of two entries and one. The field therefore starts two levels deep,
  // which leaves 30 of the 32 levels: 30 nested arrays are read and 31 are refused.
  return Bytes{0xa2} + text("type") + text("t") + text("value") + Bytes{0xa1} + text("x") + field;
}

// The next record of a stream that holds exactly `body` in one frame. The
// stream is a memory file, so frames larger than a pipe's buffer need no
// writer thread.
core::Result<Record> readFramed(const Bytes& body) {
  const auto size = static_cast<std::uint32_t>(body.size());
  Bytes frame = Bytes{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                      static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)} +
                body;
  int fd = ::memfd_create("record", MFD_CLOEXEC);
  if (fd < 0) return core::Fail("memfd_create failed");
  bool written = ::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  // Writing and reading share one file offset, so without the rewind the reader would start at the
  // end and report EOF.
  bool rewound = ::lseek(fd, 0, SEEK_SET) == 0;
  // The reader does not own fd, so it is closed here once the record, or the error, is in hand.
  auto record = written && rewound ? RecordReader(fd).Next() : core::Fail("writing the record failed");
  ::close(fd);
  return record;
}

// Records made to crash the reader: deep nesting overflowed the stack, and
// a count near 2^63 made the parser throw out of the process.
TEST(RecordStream, CraftedRecordsAreErrorsNotCrashes) {
  // Doubling this for the keys and values of a map would wrap to 0 in 64 bits; the reader compares
  // the count with half the remaining bytes before it doubles.
  const std::uint64_t kHuge = std::uint64_t{1} << 63;
  auto head64 = [](std::uint8_t major, std::uint64_t n) {
    // A low part of 27 announces an eight-byte big-endian argument, so major type 4 (array) gives
    // 0x9b and 5 (map) gives 0xbb.
    Bytes out{static_cast<std::uint8_t>((major << 5) | 27)};
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    return out;
  };
  // The frame length is right in each case, so the errors come from the content. "array one item
  // short" declares 2 items with 3 bytes left, which passes the count check, but its one integer
  // uses them all and the walk ends truncated. "integer keys" passes the walk and is refused by
  // the JSON parser, which wants text keys.
  struct Case {
    const char* name;
    Bytes body;
    const char* error;  // nullptr: read
  } cases[] = {
      // Nesting.
      {"100 000 nested arrays", recordWith(repeated({0x81}, 100000) + Bytes{0x00}),
       "malformed record: nested deeper than 32 levels"},
      {"100 000 nested maps", recordWith(repeated(Bytes{0xa1} + text("k"), 100000) + Bytes{0x00}),
       "malformed record: nested deeper than 32 levels"},
      {"100 000 open indefinite arrays", repeated({0x9f}, 100000), "malformed record: nested deeper than 32 levels"},
      {"100 000 tags", repeated({0xc6}, 100000) + Bytes{0xa0}, "malformed record: nested deeper than 32 levels"},
      {"nesting at the limit", recordWith(repeated({0x81}, 30) + Bytes{0x00}), nullptr},
      {"nesting one past the limit", recordWith(repeated({0x81}, 31) + Bytes{0x00}),
       "malformed record: nested deeper than 32 levels"},
      // Declared lengths beyond what follows.
      {"array of 2^63 items", recordWith(head64(4, kHuge)),
       "malformed record: declares 9223372036854775808 where 0 bytes follow"},
      {"map of 2^63 entries", head64(5, kHuge) + Bytes{0x00, 0x00},
       "malformed record: declares 9223372036854775808 where 2 bytes follow"},
      {"text of 2^64-1 bytes", recordWith(head64(3, ~std::uint64_t{0}) + Bytes{'a'}),
       "malformed record: declares 18446744073709551615 where 1 bytes follow"},
      {"bytes past the record", recordWith({0x5a, 0x00, 0x01, 0x00, 0x00, 'x'}),
       "malformed record: declares 65536 where 1 bytes follow"},
      {"array one item short", recordWith({0x82, 0x19, 0x01, 0x00}), "malformed record: truncated"},
      {"map with a key and no value", Bytes{0xa1} + text("type"), "malformed record: truncated"},
      {"head cut short", recordWith({0x19, 0x01}), "malformed record: truncated"},
      // Not CBOR at all, or not what a record is.
      {"reserved head", recordWith({0x1c}), "malformed record"},
      {"break outside a container", recordWith({0xff}), "malformed record"},
      {"chunk of another kind", recordWith({0x7f, 0x41, 'x', 0xff}), "malformed record"},
      {"data after the record", recordWith({0x00}) + Bytes{0x00}, "malformed record"},
      {"integer keys", {0xa1, 0x01, 0x02}, "malformed record"},
      {"type name not a text", Bytes{0xa2} + text("type") + Bytes{0x01} + text("value") + Bytes{0xa0},
       "malformed record: no type name"},
      {"field map not a map", Bytes{0xa2} + text("type") + text("t") + text("value") + Bytes{0x80},
       "malformed record: no field map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = readFramed(c.body);
    if (c.error) {
      EXPECT_ERROR(record, c.error);
    } else {
      ASSERT_OK(record);
      EXPECT_EQ(record->type, "t");
    }
  }

  // A record the reader refuses leaves the stream in step: the next one
  // reads.
  Pipe p;
  const Bytes deep = recordWith(repeated({0x81}, 1000) + Bytes{0x00});
  // The high and low bytes of the length, despite the first one's name: the 1018 bytes of deep
  // give 3 and 250. Two bytes suffice for a body below 65536.
  const auto size = static_cast<std::uint8_t>(deep.size() >> 8), low = static_cast<std::uint8_t>(deep.size());
  p.raw(Bytes{0, 0, size, low} + deep);
  ASSERT_OK(RecordWriter(p.write).Write(GetVersionArgs{}));
  p.closeWrite();
  RecordReader r(p.read);
  // The whole frame was taken off the pipe before its content was checked, so the next read starts
  // at a length again.
  EXPECT_ERROR(r.Next(), "malformed record: nested deeper than 32 levels");
  EXPECT_OK(r.Read<GetVersionArgs>());
}

TEST(RecordStream, WritingToAGoneReaderFailsWithoutSignal) {
  Pipe p;
  // With no read end left, the write fails at once with EPIPE.
  p.closeRead();
  auto sent = RecordWriter(p.write).Write(GetVersionArgs{});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Errno(), EPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // The writer blocks SIGPIPE around its write and takes the raised signal back. One left behind
  // would show here if this thread had SIGPIPE blocked already; otherwise it would by default have
  // ended the process when the mask was restored.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// The writer's end stays open and silent (as when a process handed it on),
// before a record and inside one: only the interrupt ends the wait. Records
// that were whole before the interrupt are still read.
TEST(RecordStream, AnInterruptEndsAReadThatNoWriterEnds) {
  struct Case {
    const char* name;
    // Sent after one whole record and followed by silence. The second case promises 9 body bytes
    // and delivers one, so the wait happens in the body instead of the length.
    std::vector<std::uint8_t> sent;
  } cases[] = {
      {"before a record", {}},
      {"inside a record", {0, 0, 0, 9, 0xa2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    Interrupt interrupt;
    ASSERT_GE(interrupt.Fd(), 0);
    ASSERT_OK(RecordWriter(p.write).Write(GetVersionArgs{}));
    if (!c.sent.empty()) p.raw(c.sent);
    RecordReader r(p.read, &interrupt);
    EXPECT_OK(r.Read<GetVersionArgs>());
    // Next blocks, so it needs its own thread. The future is declared after the pipe, the
    // interrupt and the reader it uses, so it is destroyed first, and its destructor waits for
    // that thread.
    auto pending = std::async(std::launch::async, [&r] { return r.Next(); });
    // Still waiting after 50 ms means that neither silence nor a partial record ends the read.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    interrupt.Fire();
    // Firing again only adds a byte to the interrupt's own pipe and must change nothing.
    interrupt.Fire();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto next = pending.get();
    ASSERT_FALSE(next);
    EXPECT_TRUE(next.error().Is(ErrInterrupted)) << next.error().Message();
    // The fired byte is never drained, so the poll before the next read sees it again.
    EXPECT_FALSE(r.Next());  // and stays so
  }
}

}  // namespace
}  // namespace tq::wire

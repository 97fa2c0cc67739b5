// Plays arbitrary bytes as the stream of records that the process helper
// reads on its standard input (its client is the only writer, but the
// helper holds privileges the client has not, so nothing it is sent may
// harm it). Records are taken until the stream fails, each decoded as every
// request and response the two sides exchange. Any crash, hang, leak or
// sanitizer report is a fault, and so is a decoded request that does not
// read back as itself once written.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lib/wire/protocol.h"

namespace wire = tq::wire;

namespace {

// In-memory files kept for the whole run: a pipe would block the writer on
// inputs larger than its buffer.
int memoryFile() {
  const int fd = ::memfd_create("wire_stream_fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

bool replay(int fd, const std::uint8_t* data, size_t size) {
  if (::ftruncate(fd, 0) != 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return ::lseek(fd, 0, SEEK_SET) == 0;
}

// Written and read back through the same stream code, a decoded record is
// the same record.
template <class T>
void roundTrip(const T& record) {
  static const int fd = memoryFile();
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  if (!wire::RecordWriter(fd).Write(record)) std::abort();
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  auto again = wire::RecordReader(fd).Read<T>();
  if (!again || wire::Encode(*again) != wire::Encode(record)) std::abort();
}

// The record's fields read as a T's, whatever type it names, so that every
// field type meets every kind of value.
template <class T>
void decodeAs(wire::Record record) {
  record.type = T::kTypeName;
  if (auto decoded = wire::Decode<T>(record)) roundTrip(*decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const int fd = memoryFile();
  if (!replay(fd, data, size)) std::abort();
  wire::RecordReader reader(fd);
  // Every record takes four bytes of its frame at least, so the loop ends
  // with the input.
  for (size_t records = 0; records <= size / 4 + 1; ++records) {
    auto record = reader.Next();
    if (!record) return 0;
    if (!record->value.is_object()) std::abort();
    decodeAs<wire::GetVersionArgs>(*record);
    decodeAs<wire::GetVersionResponse>(*record);
    decodeAs<wire::GetProcessBindingsArgs>(*record);
    decodeAs<wire::GetProcessBindingsResponse>(*record);
  }
  std::abort();  // more records than the input holds frames
}

#include "programs/klm_members.h"

#include <unistd.h>

#include "include/kelm.h"

namespace {

bool read_at(int fd, uint8_t* to, size_t size, uint64_t at) {
  return pread(fd, to, size, off_t(at)) == ssize_t(size);
}

// The size the announcement at `bytes` gives, or 0 when it is none.
uint64_t announced_size(const uint8_t* bytes) {
  unsigned long long length = 1;
  uint32_t checksum = 1;
  if (bytes[0] != 0xFF || bytes[1] != 0x00 || bytes[2] != 0xA5) return 0;
  if (kelm_trailer_read(bytes + 9, &length, &checksum) != 1 || length != 0 || checksum != 0) return 0;
  uint64_t size = 0;
  for (int i = 0; i < 6; i++) size |= uint64_t(bytes[3 + i]) << (8 * i);
  return size;
}

}  // namespace

bool klm_members_walk(int fd, uint64_t size, KlmMembers* found) {
  *found = KlmMembers{0, 0, 0};
  uint64_t at = 0;
  while (at < size) {
    uint8_t announcement[KLM_ANNOUNCEMENT_SIZE];
    if (size - at < KLM_ANNOUNCEMENT_SIZE || !read_at(fd, announcement, sizeof announcement, at)) return false;
    uint64_t member = announced_size(announcement);
    at += KLM_ANNOUNCEMENT_SIZE;
    // The smallest member is the empty stream and its trailer.
    if (member < 2 + KELM_TRAILER_SIZE || member > size - at) return false;
    uint8_t trailer[KELM_TRAILER_SIZE];
    unsigned long long length = 0;
    if (!read_at(fd, trailer, sizeof trailer, at + member - KELM_TRAILER_SIZE) ||
        kelm_trailer_read(trailer, &length, nullptr) != 1)
      return false;
    found->blocks++;
    found->original += length;
    at += member;
    found->end = at;
  }
  return found->blocks != 0;
}

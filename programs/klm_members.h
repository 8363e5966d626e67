// The members of a .klm file that klm wrote in blocks, found without
// decoding: each block's member comes after an announcement, a member of
// the empty stream that gives the next member's size.
#pragma once

#include <cstdint>

// The 25 bytes of an announcement: the empty stream (FF 00), the tag A5,
// the size of the next member (stream and trailer) in 6 bytes,
// little-endian, and the trailer of the empty content.
constexpr unsigned KLM_ANNOUNCEMENT_SIZE = 25;

struct KlmMembers {
  uint64_t blocks;    // the members that hold data, each after its announcement
  uint64_t original;  // the sum of their trailers' lengths
  uint64_t end;       // where the walk stopped: after the last whole announced member
};

// True when the regular file `fd` of `size` bytes is announced members from
// its start to its end, each member ending in a trailer; false for any other
// file (a file of one member, members joined without announcements) and
// when a read fails, which the caller meets again on its own reads. Either
// way `found` tells of the announced members up to `end`, which a file that
// joins announced members to others needs decoded from there on only.
bool klm_members_walk(int fd, uint64_t size, KlmMembers* found);

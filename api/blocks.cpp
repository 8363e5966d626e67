#include "api/blocks.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "api/little_endian.h"
#include "api/sinks.h"
#include "api/trailer.h"
#include "stream/failure.h"

namespace kelm::inline internal {

namespace {

constexpr unsigned MOST_THREADS = 256;
constexpr uint8_t ANNOUNCEMENT_HEAD[3] = {0xFF, 0x00, 0xA5};
constexpr size_t SIZE_AT = 3;
constexpr size_t SIZE_BYTES = 6;
constexpr size_t TRAILER_AT = SIZE_AT + SIZE_BYTES;
static_assert(TRAILER_AT + KELM_TRAILER_SIZE == KELM_ANNOUNCEMENT_SIZE, "an announcement is its head, a size, a trailer");
static_assert(KELM_BLOCK_SIZE_MAX <= SIZE_MAX / 2, "a block and its output fit the address space");
// The smallest member is the empty stream (2 bytes) and its trailer.
constexpr uint64_t LEAST_MEMBER = 2 + KELM_TRAILER_SIZE;
// A buffer grows by doubling from this, so that a small input or a hostile
// announced size costs no more than the bytes that arrive.
constexpr size_t FIRST_CAPACITY = size_t(1) << 16;

enum SlotState { SLOT_FREE, SLOT_READY, SLOT_CODING, SLOT_DONE };
enum Direction { BLOCKS_COMPRESS, BLOCKS_EXPAND };

// One block on its way: read by the calling thread, coded by a worker,
// written by the calling thread. Only the thread its state names touches it
// outside the job's lock.
struct BlocksSlot {
  HeapSink input;      // the block to compress, or the member to restore
  HeapSink output;     // its member, or its block restored
  uint64_t number;     // of the member, from 0
  uint64_t offset;     // of its first byte in the input
  int state;           // a SlotState, changed under the job's lock
  int status;          // of its coding, once SLOT_DONE
  const char* cause;   // the run's message when it failed, a constant text
};

struct BlocksJob {
  kelm_blocks* b;
  Direction direction;
  kelm_read_fn read;
  void* read_user;
  kelm_write_fn write;
  void* write_user;
  uint64_t max_size;      // expanding: the most bytes restored
  BlocksSlot* slots;
  unsigned slot_count;
  unsigned workers;       // threads coding; 0: the calling thread codes
  std::mutex lock;
  std::condition_variable work;  // workers wait for a block, or the end
  std::condition_variable done;  // the calling thread waits for a block coded
  uint64_t handed;        // members read and handed out
  uint64_t coded_next;    // the member a worker takes next
  uint64_t written;       // members written
  bool input_ended;       // no member follows those handed out
  bool member_failed;     // a member coded so far failed: read no more
  bool closing;           // workers leave
  std::atomic<int> stop;  // runs in progress cancel: the job has failed
  bool read_ended;        // the caller's read returned 0 or failed: it is not called again
  bool progress_threw;    // the caller's progress report threw: the job ends, cancelled
  bool rest_plain;        // expanding: the rest of the input has no announcement
  uint8_t peek[KELM_ANNOUNCEMENT_SIZE];
  size_t peek_size;
};

struct WorkerStart {
  BlocksJob* job;
  kelm_run* run;
};

}  // namespace

}  // namespace kelm

struct kelm_blocks {
  unsigned threads;
  uint64_t block_size;
  kelm_run* runs[kelm::MOST_THREADS];  // null until a call first needs them; kept
  kelm_blocks_progress_fn progress;
  void* progress_user;
  std::atomic<bool> in_use;  // a call on it has not returned yet: taken by compare-exchange in blocks_call
  bool free_when_done;  // freed from one of its callbacks
  // Of the latest call:
  int status;
  uint64_t bytes_read;
  uint64_t bytes_written;
  uint64_t members;
  unsigned threads_used;
  char message[192];
};

namespace kelm::inline internal {

namespace {

// The largest member an announcement may give: the bound of the largest
// block, framed. A hostile size above it fails before anything is read.
uint64_t blocks_most_member() {
  return uint64_t(kelm_compress_bound(size_t(KELM_BLOCK_SIZE_MAX))) + KELM_TRAILER_SIZE;
}

unsigned blocks_quota(unsigned cores) {
  FILE* groups = fopen("/proc/self/cgroup", "r");
  if (groups == nullptr) return cores;
  char line[512];
  char path[600] = "";
  while (fgets(line, sizeof line, groups) != nullptr) {
    // The unified hierarchy's line is "0::/path".
    if (strncmp(line, "0::", 3) != 0) continue;
    line[strcspn(line, "\n")] = '\0';
    snprintf(path, sizeof path, "/sys/fs/cgroup%s/cpu.max", line + 3);
  }
  fclose(groups);
  if (path[0] == '\0') return cores;
  FILE* limit = fopen(path, "r");
  if (limit == nullptr) return cores;
  char quota[32] = "";
  unsigned long long period = 0;
  int got = fscanf(limit, "%31s %llu", quota, &period);
  fclose(limit);
  if (got != 2 || period == 0 || strcmp(quota, "max") == 0) return cores;
  unsigned long long allowed = (strtoull(quota, nullptr, 10) + period - 1) / period;
  return allowed != 0 && allowed < cores ? unsigned(allowed) : cores;
}

// False when the caller's report threw, which ends the job as a run's
// throwing report ends the run: cancelled.
bool blocks_report(BlocksJob* job) {
  kelm_blocks* b = job->b;
  if (b->progress == nullptr) return true;
  try {
    b->progress(b->progress_user, b->bytes_read, b->bytes_written);
  }
  KELM_PASS_CANCELLATION
  catch (...) {
    job->progress_threw = true;
    b->progress = nullptr;
    return false;
  }
  return true;
}

// The caller's read, counted; false once it has ended (got is then 0) or
// failed (*status says so).
bool blocks_read(BlocksJob* job, uint8_t* into, size_t room, size_t* got, int* status) {
  *got = 0;
  if (job->read_ended) return false;
  ptrdiff_t n = job->read(job->read_user, into, room);
  if (n < 0 || size_t(n) > room) {
    job->read_ended = true;
    *status = KELM_READ_FAILED;
    return false;
  }
  if (n == 0) {
    job->read_ended = true;
    return false;
  }
  *got = size_t(n);
  job->b->bytes_read += uint64_t(n);
  if (!blocks_report(job)) {
    job->read_ended = true;
    *status = KELM_CANCELLED;
    return false;
  }
  return true;
}

int blocks_write(BlocksJob* job, const uint8_t* data, size_t size) {
  if (size == 0) return KELM_OK;
  if (job->write(job->write_user, data, size) != 0) return KELM_WRITE_FAILED;
  job->b->bytes_written += size;
  return blocks_report(job) ? KELM_OK : KELM_CANCELLED;
}

// Reads up to `size` bytes into the slot's input; *status is set on a
// failure of the read or of the heap.
size_t blocks_fill(BlocksJob* job, HeapSink* input, uint64_t size, int* status) {
  while (input->size < size) {
    size_t wanted = size_t(size - input->size);
    size_t step = wanted < FIRST_CAPACITY ? wanted : FIRST_CAPACITY;
    if (!sinks_heap_room(input, step, FIRST_CAPACITY, size_t(size))) {
      *status = KELM_OUT_OF_MEMORY;
      break;
    }
    size_t room = input->capacity - input->size;
    if (room > wanted) room = wanted;
    size_t got;
    if (!blocks_read(job, input->data + input->size, room, &got, status)) break;
    input->size += got;
  }
  return input->size;
}

// A member the calling thread finds damaged before any worker sees it.
void blocks_refuse(BlocksSlot* slot, const char* cause) {
  slot->state = SLOT_DONE;
  slot->status = KELM_DAMAGED_INPUT;
  slot->cause = cause;
}

enum Handed { HANDED_NONE, HANDED_MEMBER, HANDED_DAMAGED };

// Compressing: the next block, up to block_size bytes. The first block is
// a member even when empty; a later one only when it has a byte.
Handed blocks_next_block(BlocksJob* job, BlocksSlot* slot, int* status) {
  slot->offset = job->b->bytes_read;
  slot->input.size = 0;
  slot->output.size = 0;
  size_t got = blocks_fill(job, &slot->input, job->b->block_size, status);
  if (*status != KELM_OK) return HANDED_NONE;
  if (job->read_ended) job->input_ended = true;
  return got == 0 && job->handed != 0 ? HANDED_NONE : HANDED_MEMBER;
}

// Expanding: the next announcement and the member it announces. Where
// none is, the rest of the input is left to a framed expansion.
Handed blocks_next_member(BlocksJob* job, BlocksSlot* slot, int* status) {
  job->peek_size = 0;
  size_t got;
  while (job->peek_size < KELM_ANNOUNCEMENT_SIZE &&
         blocks_read(job, job->peek + job->peek_size, KELM_ANNOUNCEMENT_SIZE - job->peek_size, &got, status))
    job->peek_size += got;
  if (*status != KELM_OK) return HANDED_NONE;
  uint64_t size = 0;
  if (job->peek_size < KELM_ANNOUNCEMENT_SIZE || !blocks_announcement_get(job->peek, &size)) {
    job->input_ended = true;
    // The end of a file of members, or input for the framed expansion
    // (all of it, when the first member has no announcement).
    job->rest_plain = job->peek_size != 0 || job->b->bytes_read == 0;
    return HANDED_NONE;
  }
  slot->offset = job->b->bytes_read;
  slot->input.size = 0;
  slot->output.size = 0;
  if (size < LEAST_MEMBER) {
    job->input_ended = true;
    blocks_refuse(slot, "Announced member too small to be one");
    return HANDED_DAMAGED;
  }
  if (size > blocks_most_member()) {
    job->input_ended = true;
    blocks_refuse(slot, "Announced member larger than any block's");
    return HANDED_DAMAGED;
  }
  got = blocks_fill(job, &slot->input, size, status);
  if (*status != KELM_OK) return HANDED_NONE;
  if (got < size) {
    job->input_ended = true;
    blocks_refuse(slot, "Announced member runs past the input's end");
    return HANDED_DAMAGED;
  }
  return HANDED_MEMBER;
}

int blocks_stop_check(void* user, unsigned long long) {
  return static_cast<std::atomic<int>*>(user)->load(std::memory_order_relaxed);
}

void blocks_compress_slot(BlocksJob*, kelm_run* run, BlocksSlot* slot) {
  BlockSource source{slot->input.data, slot->input.size};
  slot->output.size = 0;
  slot->output.refused = false;
  kelm_run_set_trailer(run, 1);
  slot->status = kelm_run_compress(run, sinks_block_read, &source, sinks_heap_write, &slot->output);
  slot->cause = kelm_run_message(run);
  if (slot->status == KELM_WRITE_FAILED && slot->output.refused) {
    slot->status = KELM_OUT_OF_MEMORY;
    slot->cause = "No memory for a member";
  }
}

// The member's trailer gives the length it restores to, which bounds the
// output held for it: a member that would restore to more fails as a
// length mismatch, without its bytes held.
void blocks_expand_slot(BlocksJob* job, kelm_run* run, BlocksSlot* slot) {
  slot->output.size = 0;
  slot->output.refused = false;
  unsigned long long length = 0;
  const uint8_t* member = slot->input.data;
  size_t size = slot->input.size;
  if (kelm_trailer_read(member + size - KELM_TRAILER_SIZE, &length, nullptr) != 1) {
    blocks_refuse(slot, "Announced member without a trailer");
    return;
  }
  if (length > KELM_BLOCK_SIZE_MAX) {
    blocks_refuse(slot, "Announced member longer than any block");
    return;
  }
  bool limited = job->max_size < length;
  BlockSource source{member, size};
  kelm_run_set_trailer(run, 1);
  slot->status = kelm_run_expand_limited(run, sinks_block_read, &source, sinks_heap_write, &slot->output,
                                         limited ? job->max_size : length);
  slot->cause = kelm_run_message(run);
  if (slot->status == KELM_WRITE_FAILED && slot->output.refused) {
    slot->status = KELM_OUT_OF_MEMORY;
    slot->cause = "No memory for a restored block";
  } else if (slot->status == KELM_OUTPUT_LIMIT && !limited) {
    slot->status = KELM_LENGTH_MISMATCH;
    slot->cause = "Length mismatch";
  } else if (slot->status == KELM_OK && kelm_run_trailer_checked(run) != 1) {
    blocks_refuse(slot, "Announced member without a trailer");
  }
}

void blocks_code(BlocksJob* job, kelm_run* run, BlocksSlot* slot) {
  if (job->direction == BLOCKS_COMPRESS)
    blocks_compress_slot(job, run, slot);
  else
    blocks_expand_slot(job, run, slot);
}

// The next member handed out and not refused, or null once the job is
// closing and none is left.
BlocksSlot* blocks_take(BlocksJob* job, std::unique_lock<std::mutex>* held) {
  for (;;) {
    while (!job->closing && job->coded_next == job->handed) job->work.wait(*held);
    if (job->coded_next == job->handed || job->stop.load()) return nullptr;
    BlocksSlot* slot = &job->slots[job->coded_next % job->slot_count];
    job->coded_next++;
    if (slot->state == SLOT_READY) {
      slot->state = SLOT_CODING;
      return slot;
    }
  }
}

void blocks_finish_slot(BlocksJob* job, BlocksSlot* slot) {
  if (slot->state == SLOT_CODING) slot->state = SLOT_DONE;
  if (slot->status != KELM_OK) job->member_failed = true;
}

void* blocks_worker(void* arg) {
  auto* start = static_cast<WorkerStart*>(arg);
  BlocksJob* job = start->job;
  std::unique_lock<std::mutex> held(job->lock);
  while (BlocksSlot* slot = blocks_take(job, &held)) {
    held.unlock();
    blocks_code(job, start->run, slot);
    held.lock();
    blocks_finish_slot(job, slot);
    job->done.notify_one();
  }
  return nullptr;
}

// The message of a failed member: `number` counts from 0.
void blocks_member_message(kelm_blocks* b, uint64_t number, uint64_t offset, const char* cause) {
  snprintf(b->message, sizeof b->message, "Member %llu, at byte %llu of the input: %s",
           (unsigned long long)number + 1, (unsigned long long)offset, cause);
}

int blocks_fail_member(BlocksJob* job, const BlocksSlot* slot) {
  blocks_member_message(job->b, slot->number, slot->offset, slot->cause);
  return slot->status;
}

// The member in input order, after its announcement when the input is
// more than one block; for an expansion, what its block restored to, up
// to the job's limit.
int blocks_write_slot(BlocksJob* job, BlocksSlot* slot) {
  kelm_blocks* b = job->b;
  if (job->direction == BLOCKS_COMPRESS) {
    if (slot->status != KELM_OK) return blocks_fail_member(job, slot);
    if (job->handed > 1) {
      uint8_t announcement[KELM_ANNOUNCEMENT_SIZE];
      blocks_announcement_put(announcement, slot->output.size);
      if (blocks_write(job, announcement, sizeof announcement) != KELM_OK) return KELM_WRITE_FAILED;
    }
    if (blocks_write(job, slot->output.data, slot->output.size) != KELM_OK) return KELM_WRITE_FAILED;
    b->members++;
    return KELM_OK;
  }
  // Expanding, every byte written is a restored one.
  size_t size = slot->output.size;
  bool over = size > job->max_size - b->bytes_written;
  if (over) size = size_t(job->max_size - b->bytes_written);
  if (blocks_write(job, slot->output.data, size) != KELM_OK) return KELM_WRITE_FAILED;
  if (over) {
    snprintf(b->message, sizeof b->message, "Output limit reached");
    return KELM_OUTPUT_LIMIT;
  }
  if (slot->status != KELM_OK) return blocks_fail_member(job, slot);
  b->members++;
  return KELM_OK;
}

// The first member is written once it is known whether another follows:
// only then is it known to need an announcement.
bool blocks_writable(const BlocksJob* job) {
  if (job->written == job->handed) return false;
  const BlocksSlot* slot = &job->slots[job->written % job->slot_count];
  if (slot->state != SLOT_DONE) return false;
  return job->direction == BLOCKS_EXPAND || job->written != 0 || job->input_ended || job->handed > 1;
}

// The calling thread's part: it reads and hands out blocks while there is
// room, writes the coded ones in order, and codes itself when no worker
// does.
int blocks_drive(BlocksJob* job, kelm_run* own) {
  int status = KELM_OK;
  std::unique_lock<std::mutex> held(job->lock);
  for (;;) {
    if (blocks_writable(job)) {
      BlocksSlot* slot = &job->slots[job->written % job->slot_count];
      held.unlock();
      status = blocks_write_slot(job, slot);
      held.lock();
      if (status != KELM_OK) break;
      slot->state = SLOT_FREE;
      job->written++;
      continue;
    }
    if (!job->input_ended && !job->member_failed && job->handed - job->written < job->slot_count) {
      BlocksSlot* slot = &job->slots[job->handed % job->slot_count];
      held.unlock();
      slot->number = job->handed;
      slot->status = KELM_OK;
      slot->cause = "";
      Handed handed = job->direction == BLOCKS_COMPRESS ? blocks_next_block(job, slot, &status)
                                                        : blocks_next_member(job, slot, &status);
      held.lock();
      if (status != KELM_OK) break;
      if (handed == HANDED_NONE) continue;
      if (handed == HANDED_MEMBER) slot->state = SLOT_READY;
      job->handed++;
      job->work.notify_one();
      continue;
    }
    if (job->workers == 0 && job->coded_next < job->handed) {
      BlocksSlot* slot = &job->slots[job->coded_next % job->slot_count];
      job->coded_next++;
      if (slot->state != SLOT_READY) continue;
      slot->state = SLOT_CODING;
      held.unlock();
      blocks_code(job, own, slot);
      held.lock();
      blocks_finish_slot(job, slot);
      continue;
    }
    if (job->input_ended && job->written == job->handed) break;
    job->done.wait(held);
  }
  if (status != KELM_OK) job->stop.store(1);
  job->closing = true;
  job->work.notify_all();
  return status;
}

// Between the caller's read and a framed expansion of the input's rest:
// the bytes already read to look for an announcement come first.
struct PlainSource {
  BlocksJob* job;
  size_t at;  // into job->peek
  int status;
};

ptrdiff_t blocks_plain_read(void* user, void* buffer, size_t capacity) {
  auto* source = static_cast<PlainSource*>(user);
  BlocksJob* job = source->job;
  if (source->at < job->peek_size) {
    size_t n = job->peek_size - source->at;
    if (n > capacity) n = capacity;
    memcpy(buffer, job->peek + source->at, n);
    source->at += n;
    return ptrdiff_t(n);
  }
  size_t got;
  if (blocks_read(job, static_cast<uint8_t*>(buffer), capacity, &got, &source->status)) return ptrdiff_t(got);
  return source->status == KELM_OK ? 0 : -1;
}

int blocks_plain_write(void* user, const void* data, size_t size) {
  auto* job = static_cast<BlocksJob*>(user);
  return blocks_write(job, static_cast<const uint8_t*>(data), size) != KELM_OK ? 1 : 0;
}

// The rest of the input as a framed expansion does it, on the calling
// thread.
int blocks_expand_rest(BlocksJob* job, kelm_run* run) {
  kelm_blocks* b = job->b;
  uint64_t offset = b->bytes_read - job->peek_size;
  PlainSource source{job, 0, KELM_OK};
  kelm_run_set_trailer(run, 1);
  kelm_run_set_progress_check(run, nullptr, nullptr);
  int status = kelm_run_expand_limited(run, blocks_plain_read, &source, blocks_plain_write, job,
                                       job->max_size - b->bytes_written);
  if (status == KELM_OK) {
    b->members++;
    return KELM_OK;
  }
  const char* cause = kelm_run_message(run);
  if (b->members == 0)
    snprintf(b->message, sizeof b->message, "%s", cause);
  else
    blocks_member_message(b, b->members, offset, cause);
  return status;
}

kelm_run* blocks_run(kelm_blocks* b, unsigned i) {
  if (b->runs[i] == nullptr) b->runs[i] = kelm_run_create();
  return b->runs[i];
}

void blocks_free_slots(BlocksSlot* slots, unsigned count) {
  for (unsigned i = 0; i < count; i++) {
    free(slots[i].input.data);
    free(slots[i].output.data);
  }
  free(slots);
}

const char* blocks_status_cause(int status) {
  switch (status) {
    case KELM_READ_FAILED:
      return "Error reading";
    case KELM_WRITE_FAILED:
      return "Error writing";
    case KELM_OUT_OF_MEMORY:
      return "No memory for a block";
    default:
      return kelm_status_message(status);
  }
}

// One job: its workers started (as many as the system lets start, each
// with a run of its own), driven to its end, joined.
int blocks_job(BlocksJob* job) {
  kelm_blocks* b = job->b;
  unsigned wanted = b->threads > 1 ? b->threads : 0;
  unsigned workers = 0;
  while (workers < wanted && blocks_run(b, workers) != nullptr) workers++;
  // The calling thread codes when no worker does: with the first run.
  if (workers == 0 && blocks_run(b, 0) == nullptr) return KELM_OUT_OF_MEMORY;
  job->slot_count = workers == 0 ? 2 : 2 * workers;
  job->slots = static_cast<BlocksSlot*>(calloc(job->slot_count, sizeof(BlocksSlot)));
  if (job->slots == nullptr) return KELM_OUT_OF_MEMORY;
  WorkerStart starts[MOST_THREADS];
  pthread_t threads[MOST_THREADS];
  kelm_run_set_progress_check(b->runs[0], blocks_stop_check, &job->stop);
  for (unsigned i = 0; i < workers; i++) {
    kelm_run_set_progress_check(b->runs[i], blocks_stop_check, &job->stop);
    starts[i] = WorkerStart{job, b->runs[i]};
  }
  job->workers = 0;
  while (job->workers < workers &&
         pthread_create(&threads[job->workers], nullptr, blocks_worker, &starts[job->workers]) == 0)
    job->workers++;
  int status = blocks_drive(job, b->runs[0]);
  for (unsigned i = 0; i < job->workers; i++) pthread_join(threads[i], nullptr);
  // No more threads code than there are members, whichever of the workers
  // took them.
  uint64_t most = b->members == 0 ? 1 : b->members;
  b->threads_used = job->workers == 0 ? 1 : job->workers < most ? job->workers : unsigned(most);
  blocks_free_slots(job->slots, job->slot_count);
  if (status == KELM_OK && job->rest_plain) status = blocks_expand_rest(job, b->runs[0]);
  return status;
}

void blocks_free(kelm_blocks* b) {
  for (kelm_run* run : b->runs) kelm_run_free(run);
  free(b);
}

// One call on the object; one freed from its callbacks goes at its end.
int blocks_call(kelm_blocks* b, Direction direction, kelm_read_fn read, void* read_user, kelm_write_fn write,
                void* write_user, uint64_t max_size) {
  if (b == nullptr) return KELM_BAD_ARGUMENT;
  bool idle = false;
  if (!b->in_use.compare_exchange_strong(idle, true, std::memory_order_acquire, std::memory_order_relaxed))
    return KELM_RUN_IN_USE;
  b->bytes_read = 0;
  b->bytes_written = 0;
  b->members = 0;
  b->threads_used = 0;
  b->message[0] = '\0';
  if (read == nullptr || write == nullptr) {
    snprintf(b->message, sizeof b->message, "%s", read == nullptr ? "No read callback" : "No write callback");
    b->status = KELM_BAD_ARGUMENT;
    b->in_use.store(false, std::memory_order_release);
    return KELM_BAD_ARGUMENT;
  }
  // The caller's callbacks run on this thread only; one that throws fails as
  // one that reports an error does, as in the run calls.
  CallerCallbacks callbacks{read, read_user, write, write_user, false, false};
  auto* job = new (std::nothrow) BlocksJob{};
  int status = KELM_OUT_OF_MEMORY;
  if (job != nullptr) {
    job->b = b;
    job->direction = direction;
    job->read = sinks_caller_read;
    job->read_user = &callbacks;
    job->write = sinks_caller_write;
    job->write_user = &callbacks;
    job->max_size = max_size;
    status = blocks_job(job);
    // A report that threw ends the job at the read or write that made it,
    // whichever status that step gave.
    if (job->progress_threw && status != KELM_OK) status = KELM_CANCELLED;
    const char* threw = callbacks.read_threw && status == KELM_READ_FAILED     ? "The read callback threw an exception"
                        : callbacks.write_threw && status == KELM_WRITE_FAILED ? "The write callback threw an exception"
                        : job->progress_threw && status == KELM_CANCELLED ? "The progress callback threw an exception"
                                                                          : nullptr;
    if (threw != nullptr) snprintf(b->message, sizeof b->message, "%s", threw);
    delete job;
  }
  if (status != KELM_OK && b->message[0] == '\0')
    snprintf(b->message, sizeof b->message, "%s", blocks_status_cause(status));
  b->status = status;
  // Asked for only from the callbacks of this call, on this thread.
  bool free_it = b->free_when_done;
  b->in_use.store(false, std::memory_order_release);
  if (free_it) blocks_free(b);
  return status;
}

}  // namespace

// The announcement ends in the trailer of an empty stream.
void blocks_announcement_put(uint8_t* at, uint64_t member_size) {
  memcpy(at, ANNOUNCEMENT_HEAD, sizeof ANNOUNCEMENT_HEAD);
  put_le(at + SIZE_AT, member_size, SIZE_BYTES);
  trailer_put(at + TRAILER_AT, 0, 0);
}

bool blocks_announcement_get(const uint8_t* at, uint64_t* member_size) {
  if (memcmp(at, ANNOUNCEMENT_HEAD, sizeof ANNOUNCEMENT_HEAD) != 0) return false;
  uint64_t length = 0;
  uint32_t checksum = 0;
  if (!trailer_get(at + TRAILER_AT, &length, &checksum) || length != 0 || checksum != 0) return false;
  *member_size = get_le(at + SIZE_AT, SIZE_BYTES);
  return true;
}

unsigned blocks_cores() {
  unsigned cores = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = unsigned(CPU_COUNT(&set));
  if (cores == 0) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    cores = online > 0 ? unsigned(online) : 1;
  }
  return blocks_quota(cores);
}

}  // namespace kelm

using namespace kelm;

extern "C" {

kelm_blocks* kelm_blocks_create(unsigned threads, unsigned long long block_size) {
  if (block_size == 0 || block_size > KELM_BLOCK_SIZE_MAX) return nullptr;
  auto* b = static_cast<kelm_blocks*>(calloc(1, sizeof(kelm_blocks)));
  if (b == nullptr) return nullptr;
  if (threads == 0) threads = blocks_cores();
  b->threads = threads < MOST_THREADS ? threads : MOST_THREADS;
  b->block_size = block_size;
  return b;
}

void kelm_blocks_free(kelm_blocks* b) {
  if (b == nullptr) return;
  if (b->in_use.load(std::memory_order_acquire)) {
    b->free_when_done = true;
    return;
  }
  blocks_free(b);
}

void kelm_blocks_set_progress(kelm_blocks* b, kelm_blocks_progress_fn progress, void* user) {
  if (b == nullptr) return;
  b->progress = progress;
  b->progress_user = user;
}

int kelm_blocks_compress(kelm_blocks* b, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user) {
  return blocks_call(b, BLOCKS_COMPRESS, read, read_user, write, write_user, UINT64_MAX);
}

int kelm_blocks_expand(kelm_blocks* b, kelm_read_fn read, void* read_user, kelm_write_fn write, void* write_user,
                       unsigned long long max_size) {
  return blocks_call(b, BLOCKS_EXPAND, read, read_user, write, write_user, max_size);
}

unsigned kelm_cores(void) { return blocks_cores(); }

const char* kelm_blocks_message(const kelm_blocks* b) { return b == nullptr ? "No blocks object" : b->message; }
unsigned long long kelm_blocks_bytes_read(const kelm_blocks* b) { return b == nullptr ? 0 : b->bytes_read; }
unsigned long long kelm_blocks_bytes_written(const kelm_blocks* b) { return b == nullptr ? 0 : b->bytes_written; }
unsigned long long kelm_blocks_members(const kelm_blocks* b) { return b == nullptr ? 0 : b->members; }
unsigned kelm_blocks_threads(const kelm_blocks* b) { return b == nullptr ? 0 : b->threads_used; }

}  // extern "C"

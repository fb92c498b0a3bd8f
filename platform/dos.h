// DOS services layer: the only place where the engine meets the host system.
//
// The engine was written against the MS-DOS file services, so this layer gives
// it exactly those: small integer handles, files opened for reading and
// writing in raw mode (or for reading only: dos_open_read), open-or-create
// that never truncates, seek from the start or to the end, delete and rename
// by name, and heap memory.
//
// It also imitates the limits of DOS that the engine relies on:
//   * A process has 20 handles and the standard streams take 5, so at most 15
//     files are open through this layer at once; a 16th open fails (-1) at
//     once, whatever the host would allow.  Tests may lower or raise the limit.
//   * File names do not depend on case: when a name does not exist as given, a
//     directory entry matching it without regard to case is used (from a
//     cached listing of the directory). Creating a file that exists under no
//     spelling uses the name as given; a symbolic link of another spelling is
//     never taken for the file to create.
//
// Fault injection (for tests; off by default and free when off): the Nth call
// of a kind can be made to fail or to stop the process (killed, or Ctrl-C),
// the Nth write can be made short (a full disk), and an observer can record
// every write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Handles are 5..19 as under DOS; -1 reports a failure.
using dos_handle = int16_t;

constexpr int dos_max_handles = 20;
constexpr int dos_std_handles = 5;

// Every open of this layer (files, lock opens, dos_open_stream) takes only a
// regular file: a directory, pipe, socket or device in its place is refused
// at once (dos_err_not_file), never waited on, and before any lock.
dos_handle dos_open(const char* name);  // existing file only
// Open, or create when absent; never truncates. Never made through a
// symbolic link: a link in the name's place (dangling or not) makes it fail.
dos_handle dos_create(const char* name);
// An existing file opened for reading only, for files that are only read
// (a dictionary, a database on a read-only medium). Counted and failed as
// dos_open; writes through the handle fail.
dos_handle dos_open_read(const char* name);
// 0, or -1 for a handle that is not open or when the system reports that
// what was written through it could not be kept (the handle is closed).
int16_t dos_close(dos_handle h);

// Transfers return the byte count (0 at the end of the file) or -1. A full
// disk, or the file-size limit, cuts a write short: fewer bytes, maybe none.
int32_t dos_read(dos_handle h, void* buffer, uint16_t length);
int32_t dos_write(dos_handle h, const void* buffer, uint16_t length);

// Positioned transfers: at offset from the start of the file, leaving the
// file's own position where it was (one system call instead of a seek and a
// transfer). Counted, failed, cut short and observed exactly as dos_read and
// dos_write: the same fault kinds and the same count of writes for short
// writes. A negative offset is refused (-1).
int32_t dos_read_at(dos_handle h, int32_t offset, void* buffer, uint16_t length);
int32_t dos_write_at(dos_handle h, int32_t offset, const void* buffer, uint16_t length);

constexpr int16_t dos_seek_set = 0;
constexpr int16_t dos_seek_end = 2;
// Returns the new position, or -1.
int32_t dos_seek(dos_handle h, int32_t offset, int16_t whence);

int16_t dos_delete(const char* name);                            // 0 or -1
int16_t dos_rename(const char* old_name, const char* new_name);  // 0 or -1

// ---- Locks between processes -----------------------------------------------
// Advisory locks on single bytes of an existing file, beyond any 32-bit
// offset (so they never meet the records of the file). Each lock is held
// through its own open of the file: two locks conflict whether they belong to
// two processes or to one, closing other handles of the file keeps them, and
// the system drops them when the process ends, however it ends. Nothing is
// written to the disk.

// Lock id (1 and up), -1 when the file cannot be opened or the system
// refuses the lock (the reason in dos_last_error), -2 when a conflicting
// lock is held. An exclusive lock
// on a file that may only be read is taken shared: such a holder writes
// nothing, and a writer's exclusive lock still excludes it.
int16_t dos_lock_take(const char* name, int32_t byte, bool exclusive);
int16_t dos_lock_give(int16_t id);  // 0, or -1 for an id not held
// 1 when any lock (of this process or another) is held on the byte, 0 when
// none, -1 when the file cannot be opened.
int16_t dos_lock_probe(const char* name, int32_t byte);
// Locks held through this layer.
int dos_locks_held();

// ---- Why an open failed ----------------------------------------------------
// The reason of this thread's last failed open, create or lock take, in the
// manner of DOS's extended error (the numbers below 32 are DOS's own). Left
// as it was by calls that succeed.
constexpr int16_t dos_err_none = 0;
constexpr int16_t dos_err_not_found = 2;
constexpr int16_t dos_err_no_path = 3;
constexpr int16_t dos_err_no_handles = 4;  // this layer's limit, the system's, or no lock left
constexpr int16_t dos_err_access = 5;      // permissions, a read-only medium
constexpr int16_t dos_err_refused = 31;    // any other refusal (also an injected fault)
constexpr int16_t dos_err_not_file =
    32;  // a directory, pipe, socket or device; a link where none is followed
constexpr int16_t dos_err_not_pinned = 33;  // another file than the pinned one (dos_pin_file)
int16_t dos_last_error();
// A few words for a reason ("too many open files"), for reports.
const char* dos_error_text(int16_t reason);
// The last failed open or lock take of this thread in the system's own words
// ("Permission denied", "Is a directory"), as the user's other tools say it;
// dos_error_text of dos_last_error when this layer refused on its own (an
// injected fault, the handle limit, a pipe or device).
const char* dos_last_reason();
// The same for this thread's last write or dos_sync that failed or fell
// short ("No space left on device", "File too large"); one cut short by a
// fault says what a full disk says, one failed by a fault what
// dos_error_text says of a refusal. Null while none has failed.
const char* dos_last_write_reason();

// ---- A file handed over by identity ----------------------------------------
// A program told which file to work on by another that found it (recover
// hands kvgen the data file it listed) pins it before opening anything: from
// then on no open of this layer follows a symbolic link, and an open under
// `name` (without regard to case, locks included) reaches only the file of
// that device and inode; any other is refused (dos_err_not_pinned), so a
// name swapped meanwhile for another file or a link is never acted on.
// A null name lifts the pin (tests).
void dos_pin_file(const char* name, uint64_t device, uint64_t inode);
// The variable that hands a started program the file it is to work on
// (platform/process.h's dos_hand_on_file): "DEVICE:INODE" in decimal.
constexpr const char dos_handed_file_variable[] = "KAVEL_DATA_FILE";
// Pins name to the file the variable hands on: 1; 0 when it is not set. A
// value that is not two numbers pins name to no file at all, so every open
// of it is refused.
int16_t dos_pin_handed_file(const char* name);

// ---- What a name is ------------------------------------------------------
// The device and inode of an open file, which tell it from every other file
// whatever names it has. 0 or -1.
int16_t dos_identity(dos_handle h, uint64_t* device, uint64_t* inode);

// What stands under a name (found without regard to case), the name itself
// not followed when it is a symbolic link.
enum class dos_kind { none, regular, directory, pipe, link, device, socket, other };
// dos_kind::none also when the folder cannot be read; -1 never: a caller
// that cannot tell what is there treats it as something odd (other).
dos_kind dos_kind_of(const char* name);
// The system's words for a kind that is no regular file ("Is a directory").
const char* dos_kind_text(dos_kind kind);

// The name of the file that an open of name reaches: name itself, unless
// its last component is a symbolic link (and links are followed: no file is
// pinned), then the path the link leads to, all links undone. Written to
// out (with its NUL, at most size bytes); the length, or -1 when it cannot
// be found or does not fit.
int32_t dos_reached_name(const char* name, char* out, int32_t size);

// The length of an open file in full, also past the 2 GiB that 32-bit
// offsets reach; -1 for a handle that is not open.
int64_t dos_size(dos_handle h);

// A host file opened for reading as a stream (a program's input file, not a
// database file): only a regular file, opened without waiting. Null on
// failure, with the reason in dos_last_error. Not counted against the
// handle limit.
std::FILE* dos_open_stream(const char* path);

// Sleeps for ms milliseconds.
void dos_pause(uint16_t ms);

// Heap memory; dos_alloc returns null when memory is exhausted (or a fault
// says so). Blocks are not cleared here.
void* dos_alloc(size_t size);
void dos_free(void* block);
// Whole pages of zeros, for large areas the caller carves up itself: null
// when none can be had (or a fault says so, as for dos_alloc). An area of
// dos_large_page bytes or more starts on such a page and is asked to be
// held in large pages, which cost fewer address translations when read all
// over. dos_free_pages takes the size given.
constexpr size_t dos_large_page = size_t{2} << 20;
void* dos_alloc_pages(size_t size);
// The same in small pages only, for areas filled once in order: there a
// large page saves little, and its first touch may wait while the system
// gathers one.
void* dos_alloc_small_pages(size_t size);
void dos_free_pages(void* area, size_t size);

// ---- Threads ---------------------------------------------------------------
// Threads of this process (a build's workers). A thread that cannot start
// is an ordinary outcome, not a fatal one: the system may refuse it for want
// of memory or under its limit on threads, and the caller then does with
// fewer. Which state the threads share, under which lock, is written in
// engine/db/ixbuild.h: the file and memory services may be called from
// any thread; the settings (handle limit, faults, pinning, the write
// observer) only while no worker runs.

using dos_thread_fn = void (*)(void* arg);
// A thread running fn(arg) on a stack of `stack` bytes (0: the system's
// default size; a smaller one is raised to the least the system takes):
// its id (1 and up), or -1 when it cannot be started (counted and failed as
// dos_op_thread). Every started thread is joined once.
int16_t dos_thread_start(dos_thread_fn fn, void* arg, size_t stack);
// Waits until the thread has ended and forgets its id. 0, or -1 for an id
// that is not that of a started thread.
int16_t dos_thread_join(int16_t id);

// Ctrl-C and Ctrl-Break are ignored from this call until the process ends.
void dos_ignore_interrupt();
// From this call until dos_default_interrupt, Ctrl-C does not end the
// process: it is only noted, and dos_interrupted tells whether it came since
// the catch began. Calls that wait are carried on, not cut short.
void dos_catch_interrupt();
bool dos_interrupted();
void dos_default_interrupt();

// Number of handles this layer currently has open, and the limit on them
// (15 by default: 20 DOS handles less the 5 standard streams).
int dos_open_handles();
void dos_set_handle_limit(int limit);
int dos_handle_limit();

// ---- Fault injection -------------------------------------------------------

enum dos_op : int {
  dos_op_open,    // dos_open
  dos_op_create,  // dos_create
  dos_op_read,
  dos_op_write,
  dos_op_seek,
  dos_op_delete,
  dos_op_rename,
  dos_op_alloc,
  dos_op_lock,      // dos_lock_take: a failure reports a conflicting lock (-2)
  dos_op_thread,    // dos_thread_start
  dos_op_sync,      // dos_sync, dos_sync_folder
  dos_op_truncate,  // dos_truncate
  dos_op_count
};

// The nth call of kind op from now on (1 = the next one) fails as the system
// would fail it; with persistent set, every call from the nth on fails.
// nth 0 disarms the kind.
void dos_fault_fail(dos_op op, long nth, bool persistent = false);

// The nth write from now on transfers only `written` bytes (fewer than asked,
// as on a full disk) and reports that count; with persistent set, every write
// from the nth on does.
void dos_fault_short_write(long nth, uint16_t written, bool persistent = false);

// The nth call of kind op from now on stops the process as it begins,
// before it reaches the system: kill ends it at once, as a crash or a power
// cut would (nothing more is written, no cleanup runs); interrupt raises
// Ctrl-C and then carries out the call. One stop is armed at a time.
// power: a power cut (below).
enum class dos_stop { kill, interrupt, power };
void dos_fault_stop(dos_op op, long nth, dos_stop how);

// A power cut at the nth call of kind op (nth 0: once the program ends, by
// exit). From this call on, every change the disk does not yet keep is
// noted with what it replaced: a file's writes and truncations until the
// file is synced, folder entries made (create, rename, delete) until the
// folder is synced. At the cut the notes go to the file `log` and the
// process is killed; the files are left as the system has them, every write
// in. dos_power_apply then makes of them one of the states the disk may
// hold: each file with any of its unsynced writes lost (the system may
// store them in any order: every subset of up to 8, else any prefix or any
// single one), files independently of one another, the last write of a
// prefix kept perhaps torn at a 512-byte sector of the file, and any prefix
// of the folder entries lost. With holes, syncs make nothing last (a writer without
// them, or a disk that ignores them), and each file loses one run of its
// writes while it keeps its length: zeros where lost writes made it
// longer. A null log disarms.
void dos_fault_power(dos_op op, long nth, const char* log, bool holes);
// The number of states the cut that wrote log can leave; -1 when the log
// cannot be read. State 0 keeps everything.
int64_t dos_power_states(const char* log);
// Turns the files the cut left (in the folders the log names) into state
// n (0 .. dos_power_states - 1). 0 or -1.
int16_t dos_power_apply(const char* log, int64_t state);

// Programs under test are armed through the environment, at start-up:
// KAVEL_FAULT=HOW:KIND:N, KIND one of open, create, read, write, seek,
// delete, rename, alloc, lock, thread, sync, truncate; HOW kill or interrupt (a
// stop at the nth call), fail (the nth call fails), full (with KIND
// write: the nth write transfers nothing, as on a full disk) or power (a
// power cut at the nth call, the notes to the file KAVEL_POWER_LOG names;
// KIND exit: once the program ends; KAVEL_POWER_HOLES=1 for holes).

// Disarms everything and zeroes the call counters.
void dos_fault_reset();

// Calls of kind op since the last reset (counted whether or not they failed).
long dos_calls(dos_op op);

// Called after every write that transferred bytes, with the name the file was
// opened under, the offset written at and the byte count.
using dos_write_observer = void (*)(const char* name, int32_t offset, uint16_t length,
                                    void* context);
void dos_set_write_observer(dos_write_observer observer, void* context);

// ---- Settings --------------------------------------------------------------

// The value of an environment variable, or null when it is not set.
const char* dos_getenv(const char* name);

// ---- Replacing files whole -------------------------------------------------
// Services for writing a file under a temporary name and putting it in place
// at once, so that an interrupted writer never leaves a half-written file
// under the real name.

// Creates a file that must not exist yet, never through a symbolic link
// (counted and failed as dos_op_create). It takes the permission bits and,
// where the process may set them, the owner and group of the file `like`;
// with like null or absent, the usual mode of a new file.
dos_handle dos_create_new(const char* name, const char* like);
// Puts old_name in the place of new_name in one step, replacing a file of
// that name if there is one (counted and failed as dos_op_rename). 0 or -1.
int16_t dos_replace(const char* old_name, const char* new_name);
// 1 when a directory entry of that name exists (without regard to case), 0
// when none does, -1 when that cannot be told.
int16_t dos_exists(const char* name);
// Removes a file if there is one (counted and failed as dos_op_delete): 0
// when it is gone or was never there, -1 when it stays (a read-only folder).
int16_t dos_remove(const char* name);

// A writer's own temporary files: the last component of such a name is used
// exactly as written, never matched without regard to case, so that a file
// of another spelling (another database's, or one the user made) is never
// taken for it. The folders leading to it are found as for any other name.
//
// As dos_create_new, for the name exactly as written.
dos_handle dos_create_exact(const char* name, const char* like);
// A new file without a name in the folder that holds name (its directory
// part, or the current folder), readable only by this user: it is gone once
// closed, however the process ends. Counted and failed as dos_op_create; -1
// where the system makes no such file (dos_err_refused: an older file
// system), and the caller may make a named one instead.
dos_handle dos_create_unnamed(const char* name);
// As dos_replace, with old_name exactly as written.
int16_t dos_replace_exact(const char* old_name, const char* new_name);
// Removes the regular file of exactly that name (counted and failed as
// dos_op_delete): 0 when it is gone or was never there, -1 when it stays. A
// symbolic link, a folder or anything else that is no regular file stays
// where it is (-1), and what a link points to is never looked at.
int16_t dos_remove_exact(const char* name);
// The number of distinct files that the name matches without regard to
// case: links to one file count once, links that lead nowhere not at all;
// -1 when the folder cannot be read.
int16_t dos_name_files(const char* name);
// Writes beyond the file-size limit fail as a full disk does, instead of
// ending the process (SIGXFSZ is ignored from this call on).
void dos_ignore_file_limit();
// A program started with a standard stream closed (">&-") would have the
// next file it opens take that stream's number, and what it writes to the
// stream would land in that file. Each closed one of the three is held by
// /dev/null, opened the wrong way round so that using the stream still
// fails as on a closed one (writes to input, reads of output). First thing
// in main.
void dos_hold_standard_streams();

// ---- Making writes last ----------------------------------------------------
// A write is done once the system has it, but it may reach the disk much
// later: a power cut before then loses it, and the system may store later
// writes first. A sync waits until everything written before it is on the
// disk. Both syncs are counted and failed as dos_op_sync; a failure means
// the system cannot promise that what was written is kept.

// The bytes and size of an open file. 0 or -1.
int16_t dos_sync(dos_handle h);
// Asks the system to start writing the file's bytes out now, without
// waiting for them: a later dos_sync then has less to wait for. Neither
// counted nor failed; it promises nothing.
void dos_sync_start(dos_handle h);
// Asks the system to drop what it holds in memory of the regular file name
// (found as every name is), whose bytes no one is about to read: removing
// or replacing the file later then has no pages to let go. Only memory and
// time change, never the file; anything but a regular file is left alone.
// Neither counted nor failed; it promises nothing.
void dos_forget_cached(const char* name);
// The folder that holds name (its directory part, or the current folder),
// so that the files made, removed and renamed in it stay so. 0 or -1.
int16_t dos_sync_folder(const char* name);
// Cuts an open file to size bytes; a file no longer than that is left as
// it is (this never lengthens a file). Counted and failed as
// dos_op_truncate. 0 or -1.
int16_t dos_truncate(dos_handle h, int32_t size);

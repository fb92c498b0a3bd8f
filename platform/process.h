// Starting a program and waiting for it; the standard streams on devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Finds the program at a DOS path ("A:\kvgen.exe"); a file of that name
// without its ".exe" suffix is accepted too, as Linux programs have none.
// The program must be an ordinary file reached without following a link.
// Returns a descriptor of it (close-on-exec), or -1.
int dos_open_program(const char* program);
bool dos_program_exists(const char* program);

// Starts the program with the argument vector (argv[0] included, ending in
// null), in the current directory of the current drive and with this
// process's environment and streams, and waits for it. Returns its exit
// status (0..255); -1 when it could not be started, -2 when it was ended by
// a signal. A Ctrl-C while it runs reaches the program; this process waits
// for it to end and then ends as Ctrl-C ends it (platform/console.h), so
// nothing is left running behind it.
// With errors given, the program's standard error goes into *errors instead
// (its first dos_spawn_error_limit bytes; the rest is read and dropped), so
// the caller can tell why it failed; the wait ends when the program has
// ended, even if something it started still holds the stream.
constexpr size_t dos_spawn_error_limit = 4096;
int16_t dos_spawn(const char* program, const char* const* argv, std::string* errors = nullptr);

// Names the file the programs started from now on are to work on by its
// device and inode (as a directory search found it), in the variable
// dos_handed_file_variable of their environment; such a program pins it
// (platform/dos.h's dos_pin_handed_file) and acts on no other file of that
// name, nor through a link. Inode 0 hands on no file. 1, or -1.
int16_t dos_hand_on_file(uint64_t device, uint64_t inode);

// The CPUs this process may run on (its affinity mask, which a container
// or taskset narrows), at least 1.
int16_t dos_cpu_count();
// Bytes of physical memory of the machine, or 0 when not known.
int64_t dos_physical_memory();

// A broken engine invariant (KV_ASSERT in debug builds): names the place and
// the condition on standard error and ends the process abnormally, so that a
// test build stops at the first violation rather than at the damage after it.
[[noreturn]] void dos_assert_fail(const char* file, int line, const char* condition);

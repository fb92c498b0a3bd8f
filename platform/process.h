// Starting a program and waiting for it; the standard streams on devices.
#pragma once

#include <cstdint>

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
int16_t dos_spawn(const char* program, const char* const* argv);

// Reopens standard output (stream 1) or standard error (stream 2) on "NUL"
// or "CON". "CON" is the console the program started with: the stream as it
// was before its first reopen. Returns 1, or -1 (the stream is unchanged).
int16_t dos_reopen(int stream, const char* device);

// The CPUs this process may run on (its affinity mask, which a container
// or taskset narrows), at least 1.
int16_t dos_cpu_count();
// Bytes of physical memory of the machine, or 0 when not known.
int64_t dos_physical_memory();

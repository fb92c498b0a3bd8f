// The power cut of the fault injection (see dos.h): the record of what the
// disk does not yet keep, for dos.cpp to feed, and the states a cut can
// leave, for tests to make.
//
// While a cut is armed, every change that has not been made to last is kept
// in memory with what it replaced: a file's writes and truncations until the
// file is synced, the folder entries made (create, rename, delete) until
// their folder is synced. The cut writes that record to a log and ends the
// process; dos_power_apply then turns the files as the program left them
// into one of the states the disk may hold after the cut.
//
// Limits of the model: of a file with more than a few unsynced writes, only
// prefixes and single writes are lost, not every subset; writes to a file
// later deleted or replaced by a rename are taken as kept.
#pragma once

#include <sys/types.h>

#include <string>

// Called by dos.cpp before the change reaches the system (a write's
// replaced bytes are read first, under the handle table's lock). All do
// nothing unless a cut is armed.
void dos_power_note_write(const std::string& path, int fd, off_t offset, const void* data,
                          size_t length);
void dos_power_note_truncate(const std::string& path, int fd, off_t size);
void dos_power_note_sync(const std::string& path);
void dos_power_note_folder_sync(const std::string& folder);
void dos_power_note_create(const std::string& path);
void dos_power_note_rename(const std::string& from, const std::string& to);
void dos_power_note_delete(const std::string& path);

// Armed: the changes are recorded.
bool dos_power_armed();
// Writes the log and ends the process as a power cut would.
[[noreturn]] void dos_power_cut();

// The command interpreter's commands, carried out in this process.
//
// DOS keeps the current drive and directories for the whole machine, so a
// "cd" run by the interpreter holds for its caller. Here they live in this
// process (platform/drive.h), so the interpreter's few commands that the
// utilities use act on them directly, with DOS's meaning:
//
//   X:                    make drive X current
//   cd [PATH], chdir      change the current directory of PATH's drive
//                         ("cd\" and "cd.." as well); without PATH print it
//   del PATH, erase       a file: delete it; a directory: ask
//                         "Are you sure (Y/N)?" on the command's output, read
//                         a line from its input, and only on Y delete the
//                         directory's files (its subdirectories stay)
//   rd PATH, rmdir        remove an empty directory (never a root or a
//                         directory that is current on its drive)
//
// with "< FILE" and "> FILE" redirections ("NUL" and "CON" are the devices;
// "> FILE" creates or empties FILE). A command that fails changes nothing
// more, reports on the error stream as DOS does, and returns -1; it never
// stops the caller. Symbolic links are never entered or deleted through:
// deleting one removes the link, never what it points to.
#pragma once

#include <cstdint>

#include "platform/drive.h"

// Runs one command line. 0, or -1 when the command failed.
int16_t dos_command(const char* line);

// The same commands on a path that is already resolved, so that a name found
// on disk is handed over as a name and never read as command text. input and
// output are the redirections (DOS paths or devices; null: the console).
int16_t dos_chdir(const dos_path& path);
int16_t dos_del(const dos_path& path, const char* input, const char* output);
int16_t dos_rmdir(const dos_path& path);

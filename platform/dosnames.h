// Names without regard to case, for the DOS services layer (internal to
// platform/).
//
// DOS names ignore case, host names do not: a name that does not exist as
// written is matched against the directory's entries without regard to case.
// Listings are kept per directory so that a run of lookups of missing names
// (every index file of a build) does not read the whole directory each time.
// A listing is trusted while the directory's identity, size and change times
// stay as they were when it was read; the layer's own creates, deletes and
// renames update it in place. Taking a lock between processes forgets every
// listing whose times could hide a change another process made meanwhile:
// one kept was read from a folder on this machine's clock, seconds after the
// folder last changed, so any later change has moved the folder's times.
// Any thread may call these: the listings have a lock of their own.
#pragma once

#include <string>
#include <vector>

// The host path for a DOS name. Where several spellings match, an entry that
// is no symbolic link is taken. With making set, the name is about to be
// created: the last component never resolves to a symbolic link of another
// spelling (a file made there would land wherever the link points).
std::string dos_find_name(const char* name, bool making);

// The host path for a name whose last component is taken exactly as
// written; only the folders leading to it are found without regard to case.
std::string dos_exact_name(const char* name);

// The host paths of every directory entry that matches the last component of
// name without regard to case (links included), in directory order; false
// when the folder cannot be read.
bool dos_find_spellings(const char* name, std::vector<std::string>* paths);

// The layer made, removed or renamed path (as dos_find_name gave it).
void dos_names_added(const std::string& path);
void dos_names_removed(const std::string& path);

// Forgets every listing.
void dos_names_forget();
// Forgets the listings a change by another process could have left
// looking current (at a lock between processes).
void dos_names_doubt();

// Directory listings read from the host since the process started (tests and
// the benchmark see that a lookup did not read the directory again).
long dos_names_scans();

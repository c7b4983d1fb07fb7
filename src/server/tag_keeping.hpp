#pragma once

#include "lib/file_descriptor.hpp"

namespace tolvar {

// The tags of the process's cache outlive the process: a reload's copy
// starts with them, handed over in a memory file (utils/tag_store.hpp
// gives the form) whose descriptor an environment variable names, as
// TOLVAR_LISTENERS names the listening sockets. Their FileKeys tell
// whether each still describes its file, as any cached tag's do.
inline constexpr const char* inherited_tags_variable = "TOLVAR_TAGS";

// A memory file holding the tags of the process's cache, for the copy a
// reload starts (close-on-exec: the caller keeps it open across exec);
// invalid when none could be made, and the copy then starts without them.
FileDescriptor tags_for_copy();

// At start-up, before anything is hashed: puts the tags handed over by the
// process a reload replaces into the cache ("Tags taken over from the old
// process: N" at debug) and removes the variable from the environment.
// Tags that cannot be read are left out with a warning: the copy hashes
// again what it needs.
void restore_tags();

}  // namespace tolvar

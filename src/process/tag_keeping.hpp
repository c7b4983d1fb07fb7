#pragma once

#include "lib/file_descriptor.hpp"

namespace tolvar {

// The tags of the process's cache outlive the process: a reload's copy
// starts with them, handed over in a memory file (utils/tag_store.hpp
// gives the form) whose descriptor an environment variable names, as
// TOLVAR_LISTENERS names the listening sockets; and with tag_store they
// are kept in that file across restarts. Their FileKeys tell whether each
// still describes its file, as any cached tag's do.
inline constexpr const char* inherited_tags_variable = "TOLVAR_TAGS";

// A memory file holding the tags of the process's cache, for the copy a
// reload starts (close-on-exec: the caller keeps it open across exec);
// invalid when none could be made, and the copy then starts without them.
FileDescriptor tags_for_copy();

// At start-up, before anything is hashed: puts the tags handed over by the
// process a reload replaces into the cache ("Tags taken over from the old
// process: N" at debug) and removes the variable from the environment;
// without such tags, those of tag_store when it is set. The old process's
// tags are at least as new as the store, which it may not have written
// yet. Tags that cannot be read are left out, and the process goes on
// without them: a store that does not exist yet at info ("Tag store: PATH
// does not exist yet, no tags read"), any other fault at warning ("Tag
// store ignored: PATH: line 3: ..."); read, "Tag store: N tags read from
// PATH" at info.
void restore_tags();

// With tag_store set, writes the tags of the process's cache there whole
// ("Tag store: N tags written to PATH" at info, or "Tag store not written:
// ..." at warning); thread-safe. Does nothing once close_tag_store ran.
void save_tags();

// No save_tags from now on: `last_save` first makes one more, for a
// process that stops; without, the store belongs to the copy that replaces
// the process from now on.
void close_tag_store(bool last_save);

}  // namespace tolvar

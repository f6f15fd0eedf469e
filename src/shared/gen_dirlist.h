// A process-wide list of directories and the question whether a path
// lies below one of them, with the rest of the path as the answer.
//
// A list is given as text, entries separated by ';' or ','. Each entry
// keeps, besides its stored name, the element as written when that is an
// absolute path that differs from the stored name (its alternate form);
// a query matches either form. The list and its arrays are owned here;
// results are new strings (release with gen_free_hook). Main thread
// only, unguarded.
#pragma once

// Replaces the list; every entry is stored in its canonical absolute
// form (as written while view paths are on). Relative queries are then
// resolved against the current directory first. Answers the count.
int gen_dirlist_set(const char* text, int normalise);
// Appends the entries as written (keep 0 empties the list first);
// relative queries are then compared as written, once something was
// added. Answers the number added.
int gen_dirlist_add(const char* text, int normalise, int keep);
// From now on, queries while view paths are on answer the path below the
// local view-path node.
void gen_dirlist_use_viewpath();
void gen_dirlist_clear();
// The rest of path below the first entry (names[i], else alternates[i])
// that holds it, "." for the directory itself; *index receives the
// entry's position (-1 when none). relative >= 0 replaces the list's
// relative-queries setting for this call. NULL when no entry holds path.
char* gen_dirlist_find_in(const char* path, int* index, char** names, char** alternates, int count, int relative);
char* gen_dirlist_find(const char* path, int* index);
// The list's arrays (NULL after the last entry) and count.
int gen_dirlist_get(char*** names, char*** alternates);

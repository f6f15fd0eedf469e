/* The numbered console lines of console_lines.c, with a long stretch of
   work after each line: a front end that answers a line's call meets the
   core running, not already standing in its next call. */
#define WORK_BETWEEN_LINES 400000ul
#include "console_lines.c"

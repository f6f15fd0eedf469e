// The built-in commands of the server, their help groups and the help
// topics about the script language; registered on the first script line.
#include <iterator>

#include "dbserv/script/script_glue.h"
#include "dbserv/script/script_internal.h"

namespace {

// Heading handed to dbs_set_help_intro. Its last line leads into the list of groups, so new text
// belongs above that line.
const char kHelpIntro[] =
    "Use the help command as described below for help on specific topics:\n"
    "   help <command/topic> - Get detailed help on a specific command or topic\n"
    "   help all    - List all help topics and commands with online help.\n"
    "   help <group> - List all topics in a help group\n\n"
    "The following help groups are available:\n";

// Declared in this order; help lists them newest first.
const struct {
    // Key that a topic or command passes as its group, as the dbscript topic does with "general".
    const char* name;
    // Holds no newline, unlike the descriptions of topics and commands in the tables below, which
    // bring their own.
    const char* description;
} kHelpGroups[] = {
    {"general", "Help topics that are not about individual commands"},
    {"target", "Commands that directly change the state of the target"},
    {"server", "Commands that change the state of the debug server"},
    {"scripting", "Commands that are useful for scripting"},
    {"misc", "Commands that don't fit anywhere else"},
};

// Sub-topics of the dbscript topic. They are attached to a parent topic and not to a help group,
// so these rows have no group field.
const struct {
    const char* name;
    const char* description;
    // Body text with its line breaks written out: a new entry needs a newline wherever the output
    // should wrap, and one at the end.
    const char* details;
} kLanguageTopics[] = {
    {"operators", "dbscript operators - Scripting operators\n",
     "The following operators are available in order of decreasing precedence:\n"
     "( - grouping\n* - multiplication\n/ - division\n% - modulus\n+ - addition, concatenation\n"
     "- - subtraction\n<< - shift left\n>> - shift right\n< - less than\n<= - less than or equal to\n"
     "> - greater than\n>= - greater than or equal to\n== - equal to\n!= - not equal to\n& - bitwise AND\n^\n"
     "| - bitwise OR\n&& - logical AND\n|| - logical OR\n"},
    {"variables", "dbscript variables - Using variables in target scripts\n",
     "Integer and string variables and arrays of\nintegers and strings are available.\n"
     "Variables are not declared but are automatically\ncreated when assigned to.  Variable values can be\n"
     "passed as arguments to script commands by prepending\nthe variable name with one or two '$' characters.\n"
     "Variables are always passed to commands as strings.\nUsing one '$' passes an integer as a decimal string.\n"
     "Using two '$$' passes an integer as a hex string.\nThis is useful with commands where hex arguments\n"
     "are expected, such as the 'm' command.\nWhen not used as an argument to a command, variables\n"
     "do not need to be proceeded with '$' characters.\n"},
    {"constructs", "dbscript constructs - Simple loops and conditionals\n",
     "Simple while loops and if/else blocks are available:\nwhile <exp>\n<stmnts>\nendwhile\n\n"
     "if <exp>\n<stmnts>\nelse\n<stmnts>\nendif\n"},
};

// A row holds name, group, usage line, details and two handler slots, of which exactly one is
// filled. The first slot is for handlers that take the rest of the line as one string, the second
// for those that get the split words and a result to fill. For "noload text bss" cmd_noload sees
// "text bss"; for "pid 5" cmd_pid sees a count of 2 with "5" in words[1]. The signatures differ,
// so a handler in the wrong slot does not compile. The printcmds row carries no group, usage line
// or details.
const ScriptCommandRow kBuiltins[] = {
    {"amask", "server", "amask <mask> <value>\n", "Set a mask and value for adjusting the\ndownload location\n",
     cmd_amask, nullptr},
    {"debug", "server", "debug <n>\n", "Set debugging bit flags\n", nullptr, cmd_debug},
    {"switch", "server", "switch <name> [on|off]\n",
     "Determine the current state of a debug switch\nor set the state of a switch.\n", cmd_switch, nullptr},
    {"pid", "server", "pid [pid]\n",
     "Set the pid to use with subsequent commands.\nIf no argument is given this will print the\ncurrent pid.\n",
     nullptr, cmd_pid},
    {"echo", "server", "echo [on|off]\n", "Turn on or off echo of scripted commands\n", nullptr, cmd_echo},
    {"getenv", "server", "getenv <env var name> <identifier>\n",
     "Store the value of an environment variable as\na script variable with the given identifier\n", cmd_getenv,
     nullptr},
    {"status", "server", "status\n", "Returns the current state of the server\n", nullptr, cmd_status},
    {"addressof", "server", "addressOf <symbol>\n",
     "Return the address of a symbol.  This requires an\nimage to be loaded.\n", nullptr, cmd_addressof},
    {"break", "target", "break <address>\n",
     "Place a breakpoint.  This is meant to be used\nfor debug server validations by QMK.  This is\nnot very "
     "useful for other purposes because\nKORVA will not be aware of breakpoints placed\nwith this command.\n",
     cmd_break, nullptr},
    {"delbreak", "target", "delbreak <address>\n",
     "Remove a breakpoint. This is meant to be used\nfor debug server validations by QMK.  This is\nnot very "
     "useful for other purposes because\nKORVA will not be aware of breakpoints removed\nwith this command.\n",
     cmd_delbreak, nullptr},
    {"random", "script", "random [max]\n", "Generate a pseudo-random number between 0 and max-1\n", nullptr,
     cmd_random},
    {"help", "server", "help [<command> | <group>]\n", "Prints help information\n", nullptr, dbs_cmd_help},
    {"listvars", "scripting", "listvars\n", "Prints all variables in no particular order\n", nullptr,
     dbs_cmd_listvars},
    {"load", "target", "load [text|data|bss|all]\n", "Turn on program downloading flags\n", cmd_load, nullptr},
    {"noload", "target", "noload [text|data|bss|all]\n", "Turn off program downloading flags\n", cmd_noload,
     nullptr},
    {"nofail", "scripting", "nofail <command>\n", "Executes the specified command and always returns success\n",
     cmd_nofail, nullptr},
    {"playdead", "server", "playdead\n", "Stops the debug server so it can be debugged\n", cmd_playdead, nullptr},
    {"print", "scripting", "print <string>\n", "Prints the string with script variable expansion\n", nullptr,
     dbs_cmd_print},
    {"script", "scripting", "script <filename>\n",
     "Executes the specified script as if it were typed in line by line\n", cmd_script, nullptr},
    {"sleep", "scripting", "sleep <seconds>\n", "Suspends for the specified # of seconds\n", cmd_sleep, nullptr},
    {"undef", "scripting", "undef <variable>\n",
     "Removes the specified variable and releases any memory associated with it\n", nullptr, dbs_cmd_undef},
    {"halt", "target", "halt\n", "halt execution\n", cmd_halt, nullptr},
    {"run", "target", "run [address]\n", "Start the target executing from the\ncurrent PC or a specified address\n",
     nullptr, cmd_run},
    {"step", "target", "step\n", "Single step from current PC\n", cmd_step, nullptr},
    {"rg", "target", "rg <regname>[=<val>]\n", "Display the current value of a register\nor change its value\n",
     nullptr, cmd_rg},
    {"regnum", "target", "regnum <regnum>[=<val>]\n",
     "Return the value of the register specified\nby the given register number.  Can also write\na value to a "
     "register.\n",
     nullptr, cmd_regnum},
    {"m", "target", "m [-data] [-text] [-d<1|2|4>] <address>[=<val>]\n",
     "Reads or writes to the specified address.\nThe -d argument can be used to set the access\nsize to byte "
     "(-d1), short (-d2), or long (-d4).\nThe default is -d4.  The -data and -text\narguments are used to specify "
     "which address\nspace to use with targets that support\nmultiple address spaces.\n",
     nullptr, cmd_m},
    {"setup", "scripting", "setup <file>\n",
     "Specifies a script file that is executed\nbefore every time code is downloaded to the target.\n", cmd_setup,
     nullptr},
    {"open", "scripting", "open <file>\n", "Opens the file for writing and returns a file descriptor\n", nullptr,
     cmd_open},
    {"close", "scripting", "close <fd>\n", "Close the given file descriptor\n", nullptr, cmd_close},
    {"fprint", "scripting", "fprint <fd> <string>\n",
     "Prints the string to the specified file\nwith script variable expansion\n", nullptr, cmd_fprint},
    {"fprintb", "scripting", "fprintb <fd> <integer>\n", "Prints the integer to the file in binary mode.\n",
     nullptr, cmd_fprintb},
    {"freadb", "scripting", "freadb <fd> <identifier>\n",
     "Reads an integer from the specified file\nin binary mode.  The integer is stored as a variable\nwith the "
     "given identifier.  The number of bytes read\nis returned or -1 if there is an error.\n",
     nullptr, cmd_freadb},
    {"fread", "scripting", "fread <fd> <identifier>\n",
     "Reads one line of text from the specified\nfile. The line is stored as a variable with the\ngiven "
     "identifier.  The number of bytes read is\nreturned or -1 if there is an error.\n",
     nullptr, cmd_fread},
    {"printcmds", nullptr, nullptr, nullptr, nullptr, dbs_cmd_printcmds},
    {"servername", "scripting", "servername\n",
     "Returns a string containing the name of the current server.\nThis is useful for making portions of "
     "scripts conditional\non the debug server that is running them.\n",
     nullptr, cmd_servername},
};

}  // namespace

// Builds the help tree from the top down, then adds the commands. The sub-topics need the pointer
// of their parent, so the dbscript topic has to be added and looked up before the loop over
// kLanguageTopics runs.
void RegisterBuiltinScriptCommands() {
    dbs_set_help_intro(kHelpIntro);
    // Groups go in ahead of the topic and the commands that name them. Because help shows the
    // newest first, misc heads the printed list and general ends it.
    for (const auto& group : kHelpGroups) dbs_add_help_group(group.name, group.description);
    // A null parent together with a group name makes this a top-level topic; the sub-topics below
    // pass the reverse, a parent and no group.
    dbs_add_help_topic(nullptr, "general", "dbscript", "dbscript - Information about writing scripts\n",
                       "There may be no more than one script command per line.\nLines starting with '#' are "
                       "comments\n");
    // Fetches the topic just added, to serve as parent. The name must stay the same as in the call
    // above, or the sub-topics are registered without the parent they belong to.
    dbs_help_topic* language = dbs_find_help_topic(nullptr, "dbscript");
    for (const auto& topic : kLanguageTopics) {
        dbs_add_help_topic(language, nullptr, topic.name, topic.description, topic.details);
    }
    // std::size takes the count from the array itself, so a row added to kBuiltins is registered
    // without a change here.
    RegisterScriptCommands(kBuiltins, std::size(kBuiltins));
}

// Registers a table of rows, choosing the call by the handler slot that is filled. A count of 0
// does nothing. A row with both slots filled is registered once, through its simple handler, and a
// row with neither is passed over without a message.
void RegisterScriptCommands(const ScriptCommandRow* rows, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Rows store the group second, right after the name, but both registration calls take it
        // after the details. Keep the arguments in the order of the calls, since all four are
        // strings and the compiler would not notice a swap.
        const ScriptCommandRow& c = rows[i];
        if (c.simple) {
            // A simple handler has no parameters for context, result and argument list, so it is
            // registered through RegisterSimpleCommand and not directly with the script library.
            RegisterSimpleCommand(c.name, c.description, c.details, c.group, c.simple);
        } else if (c.direct) {
            // A direct handler already has the signature the script library calls, so it is handed
            // over as it is.
            dbs_add_script_command(c.name, c.description, c.details, c.group, c.direct);
        }
    }
}

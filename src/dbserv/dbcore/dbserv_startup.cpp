#include "dbserv/dbcore/dbserv_startup.h"

#include <cstdio>
#include <cstdlib>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv_commands.h"
#include "dbserv/dbcore/dbprogram_args.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/server_script_services.h"
#include "dbserv/profile/dbp_profile.h"
#include "dbserv/script/checked_range.h"
#include "dbserv/script/loadlist_command.h"
#include "dbserv/script/script_glue.h"
#include "shared/gen_init.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/libcxxutil/gen_asprintf.h"

dbserv* g_dbserv = nullptr;
TCS_HostLink* g_host_link = nullptr;
int g_kept_argc = 0;
char** g_kept_argv = nullptr;

namespace {

// The old server protocol put an option where the program's path stands.
bool is_old_server_protocol(int argc, char** argv) { return argc > 0 && argv[0] && argv[0][0] == '-'; }

// Checked ranges, the target's clean-up and the server object, in this
// order.
// An end of start-up before the host link exists: the server object goes.
int abandon_startup(int exit_code) {
    delete g_dbserv;
    g_dbserv = nullptr;
    return exit_code;
}

// Everything from the server object to the last script command; 0 to go
// on with the host link, else the exit code (-1: go on).
int build_server(int argc, char** argv, dbserv_factory create_server) {
    dbserv_neighbours& env = dbserv_env();
    g_dbserv = create_server();
    if (!g_dbserv) return 1;
    RegisterServerOptions();
    RegisterFurtherServerOptions();
    env.register_run_control_commands();
    env.install_request_hooks();
    DBPSet32BitCounts(1);
    if (g_dbserv->declare_options(argc, argv, nullptr) != dberr_none) return abandon_startup(1);
    RegisterCheckedRangeCommands();
    ClearProcessTable();
    if (!CreateCoreStack(10)) return abandon_startup(1);
    RegisterSwitch("SyncResume", 70, 1);
    RegisterSwitch("1792A", 71, 0);
    RegisterServerCommands();
    RegisterLoadListCommand();
    int32_t answer = g_dbserv->run_standalone(argc, argv, &g_kept_argc, &g_kept_argv);
    if (answer != dberr_not_supported && answer != dberr_bad_arg) return abandon_startup(answer == 0 ? 0 : 1);
    return -1;
}

// Keeps the words from index first on (none when there are fewer).
void keep_words(int argc, char** argv, int first) {
    g_kept_argc = argc > first ? argc - first : 0;
    g_kept_argv = argv + (argc > first ? first : argc);
}

}  // namespace

int dbserv_main(int argc, char** argv, dbserv_factory create_server) {
    gen_init(&argc, argv, 0, 2);
    // The script commands reach the server through these from the first
    // registration on; they live as long as the program. A program with a
    // request layer has installed its own, which reach the requests too.
    static ServerScriptServices script_services;
    if (ScriptServices* installed = SetScriptServices(&script_services)) SetScriptServices(installed);
    char* program_path = argc > 0 ? argv[0] : nullptr;
    dbserv_neighbours& env = dbserv_env();
    gen_message_hook = dbserv_print_severity;
    gen_assert_message_hook = dbserv_print_severity;
    bool service_mode = env.has_service_router_connect_option(argc, argv);
    if (!service_mode && is_old_server_protocol(argc, argv)) {
        gen_fatal(1, "Old server protocol no longer supported.");
    }
    int early_end = build_server(argc, argv, create_server);
    if (early_end >= 0) return early_end;

    DBServ_ServiceFactory* factory = nullptr;
    if (service_mode) {
        g_host_link = env.create_service_host_link();
        env.clear_poll_core0(g_host_link);
        env.parse_db_servicename(&argc, argv);
        factory = env.make_service_factory(program_path, g_host_link);
        ServiceRouter_Proxy* proxy = env.startup_global_proxy(&argc, argv);
        keep_words(argc, argv, 1);
        if (env.setup_service_link(g_host_link, proxy)) gen_fatal(1, "Could not connect to KORVA");
    } else {
        if (argc < 3) {
            std::fprintf(stdout, "Usage: %s host port\n", program_path ? program_path : "");
            std::fflush(stdout);
            return abandon_startup(1);
        }
        auto port = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
        g_host_link = env.create_direct_host_link(argv[1], port);
        env.clear_poll_core0(g_host_link);
        if (env.host_is_numeric(g_host_link)) gen_fatal(1, "Invalid hostname");
        env.startup_global_proxy(&argc, argv);
        keep_words(argc, argv, 3);
    }

    env.run_host_link(g_host_link, true);

    env.trace_shutdown();
    if (factory) env.release_service_factory(factory);
    ShutdownServer();
    g_host_link = nullptr;
    return 0;
}

int32_t ShutdownServer() {
    FreeCheckedRanges();
    if (!g_dbserv) return 1;
    g_dbserv->disconnect();
    delete g_dbserv;
    g_dbserv = nullptr;
    return 1;
}

int32_t InitServerOnConnect(TCS_ENTITY_ARRAY& connection) {
    dbserv_neighbours& env = dbserv_env();
    if (!g_dbserv) return dberr_failure;
    char* error = nullptr;
    const char* connection_string = ParseServerArguments(g_kept_argc, g_kept_argv, &error);
    if (connection_string) {
        char* copy = gen_strdup(connection_string);
        if (!copy) return dberr_no_memory;
        gen_free_hook(g_dbserv->connection_string);
        g_dbserv->connection_string = copy;
    } else if (error) {
        char* text = gen_asprintf("%s: %s", gen_progname(), error);
        SetServerMessages(text);
        gen_free_hook(text);
        gen_free_hook(error);
        return dberr_failure;
    }
    if (DebugSwitchOn(67) && g_host_link) {
        env.install_status_sender(g_host_link);
        env.refresh_entities(g_host_link, connection);
    }
    if (!DebugSwitchOn(59)) dbserv_set_windows_argument_rules(false);
    g_dbserv->on_host_link_init(connection);
    int32_t answer = g_dbserv->connect_target();
    if (answer != dberr_none) return answer;
    answer = g_dbserv->init_cores();
    if (answer != dberr_none) return answer;
    dbcpu* first = FirstUsableCore();
    if (!first) return dberr_failure;
    SetScriptPid(first->process ? first->process->pid : 0);
    for (dbcpu* core = g_dbserv->core_list; core; core = core->next) {
        if (GetCpuMajorType(core->process) == 4) RegisterScriptCommands(&dbserv_steps_command, 1);
    }
    TCS_ENTITY entity(GetServerEntityId(), TCS_ID_INVALID, false, false);
    g_dbserv->add_run_control_properties(&entity);
    if (g_dbserv->add_server_properties(&entity) == dberr_none) env.install_target_information_hook(g_host_link);
    if (g_dbserv->zeropic == -1) g_dbserv->zeropic = 1;
    if (g_server_settings.host_clock_timing) g_dbserv->run_time_start = HostClockMs();
    g_dbserv->initialised = true;
    return dberr_none;
}

uint32_t CountUsableCoresOfServer() { return g_dbserv ? CountUsableCores(g_dbserv) : 0; }

dbcpu* FirstUsableCore() {
    if (!g_dbserv) return nullptr;
    for (dbcpu* core = g_dbserv->core_list; core; core = core->next) {
        if (!core->disabled) return core;
    }
    return nullptr;
}

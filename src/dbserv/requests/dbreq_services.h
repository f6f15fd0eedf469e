// The request layer's services for the program loaders and the script
// commands, installed for as long as the object lives; what was installed
// before is put back when it goes. Main thread only.
#pragma once

#include "dbserv/requests/dbreq_download.h"
#include "dbserv/requests/dbreq_script.h"

class dbreq_installed_services {
public:
    dbreq_installed_services()
        : previous_downloads_(SetDownloadServices(&downloads_)), previous_scripts_(SetScriptServices(&scripts_)) {}
    ~dbreq_installed_services() {
        SetScriptServices(previous_scripts_);
        SetDownloadServices(previous_downloads_);
    }
    dbreq_installed_services(const dbreq_installed_services&) = delete;
    dbreq_installed_services& operator=(const dbreq_installed_services&) = delete;

private:
    dbreq_download_services downloads_;
    DownloadServices* previous_downloads_ = nullptr;
    dbreq_script_services scripts_;
    ScriptServices* previous_scripts_ = nullptr;
};

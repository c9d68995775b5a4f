// cdcbus-lab: loads the driver into the emulated platform, plugs devices and shows what
// happened.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "cdcbus-lab/commands.h"

int main(int argc, char** argv) {
    CLI::App app{"cdcbus-lab: run the CDC bus driver against virtual USB devices"};
    app.require_subcommand(1);

    lab::DemoOptions demo;
    CLI::App* demo_cmd =
        app.add_subcommand("demo", "Load the driver, add one USB node, print the log, remove it");
    demo_cmd->add_option("--registry", demo.registry_files, "Registry file (.reg) to import")
        ->type_name("FILE.reg");
    demo_cmd->add_option("--log-level", demo.log_level, "The driver's DebugLevel for this run");

    if (argc > 1 && argv[1][0] != '-') {
        auto commands = app.get_subcommands([](const CLI::App*) { return true; });
        bool known = std::any_of(commands.begin(), commands.end(),
                                 [&](const CLI::App* c) { return c->get_name() == argv[1]; });
        if (!known) {
            std::cerr << "cdcbus-lab: unknown command '" << argv[1]
                      << "' (see cdcbus-lab --help)\n";
            return lab::kExitBadInput;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return lab::kExitBadInput;
    }

    if (demo_cmd->parsed())
        return lab::run_demo(demo, std::cout, std::cerr);
    return lab::kExitBadInput;
}

// cdcbus-lab: loads the driver into the emulated platform, plugs devices and shows what
// happened.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "cdcbus-lab/commands.h"
#include "cdcbus-lab/profiles.h"

int main(int argc, char** argv) {
    CLI::App app{"cdcbus-lab: run the CDC bus driver against virtual USB devices"};
    app.require_subcommand(1);

    lab::DemoOptions demo;
    CLI::App* demo_cmd =
        app.add_subcommand("demo", "Load the driver, add one USB node, print the log, remove it");
    demo_cmd->add_option("--registry", demo.registry_files, "Registry file (.reg) to import")
        ->type_name("FILE.reg");
    demo_cmd->add_option("--log-level", demo.log_level, "The driver's DebugLevel for this run");

    lab::EnumerateOptions en;
    CLI::App* en_cmd = app.add_subcommand(
        "enumerate", "Plug one device, start it and its children, show what happened, remove it");
    auto* descriptors = en_cmd
                            ->add_option("--descriptors", en.descriptors,
                                         "A Linux sysfs 'descriptors' file to replay")
                            ->type_name("FILE");
    en_cmd->add_option("--profile", en.profile, "A built-in device profile (default acm)")
        ->type_name("NAME")
        ->excludes(descriptors);
    en_cmd->add_option("--serial", en.serial, "The device's serial-number string");
    en_cmd->add_option("--port", en.port, "Port path of the device (default 1-1)");
    en_cmd->add_option("--speed", en.speed, "full or high (default full)");
    en_cmd->add_flag("--remote-wake", en.remote_wake, "Set the configuration's remote-wake bit");
    en_cmd->add_option("--registry", en.registry_files, "Registry file (.reg) to import")
        ->type_name("FILE.reg");
    en_cmd->add_option("--log-level", en.log_level, "The driver's DebugLevel for this run");
    en_cmd->add_flag("--json", en.json, "Print one JSON document; the log goes only into it");
    en_cmd->add_flag_function(
        "--list-profiles",
        [](int64_t) {
            for (const lab::Profile& p : lab::profiles())
                std::cout << p.name << "\t" << p.summary << "\n";
            throw CLI::Success();
        },
        "List the built-in profiles");

    lab::IoOptions io;
    CLI::App* io_cmd = app.add_subcommand(
        "io", "Loop data through the first data child of one device and check it byte for byte");
    auto* io_descriptors = io_cmd
                               ->add_option("--descriptors", io.descriptors,
                                            "A Linux sysfs 'descriptors' file to replay")
                               ->type_name("FILE");
    io_cmd->add_option("--profile", io.profile, "A built-in device profile (default acm)")
        ->type_name("NAME")
        ->excludes(io_descriptors);
    io_cmd->add_option("--serial", io.serial, "The device's serial-number string");
    io_cmd->add_option("--port", io.port, "Port path of the device (default 1-1)");
    io_cmd->add_option("--speed", io.speed, "full or high (default full)");
    io_cmd->add_flag("--remote-wake", io.remote_wake, "Set the configuration's remote-wake bit");
    io_cmd->add_option("--registry", io.registry_files, "Registry file (.reg) to import")
        ->type_name("FILE.reg");
    io_cmd->add_option("--log-level", io.log_level, "The driver's DebugLevel for this run");
    io_cmd->add_option("--bytes", io.bytes, "Bytes to write (default 1 MiB)");
    CLI::Option* io_size = io_cmd->add_option(
        "--size", io.size,
        "Bytes per transfer (default 4096); the frame size on ECM and EEM (default the "
        "function's maximum segment size)");
    io_cmd->add_flag("--json", io.json, "Print one JSON document");
    // Control-device mode.
    en_cmd->add_flag("--control-device", en.control_device,
                     "Run the driver in control-device mode (UseControlDevice=1)");
    io_cmd->add_flag("--control-device", io.control_device,
                     "Run the driver in control-device mode (UseControlDevice=1)");
    io_cmd->add_option("--unplug-after", io.unplug_after,
                       "Control-device mode: unplug the device after N writes, the port open");
    io_cmd->add_flag("--replug", io.replug, "With --unplug-after: plug the device back");
    io_cmd->add_flag("--other-port", io.other_port, "With --replug: at another port");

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
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return lab::kExitBadInput;
    }

    if (en_cmd->parsed())
        return lab::run_enumerate(en, std::cout, std::cerr);
    if (io_cmd->parsed()) {
        io.size_given = io_size->count() > 0;
        return lab::run_io(io, std::cout, std::cerr);
    }
    if (demo_cmd->parsed())
        return lab::run_demo(demo, std::cout, std::cerr);
    return lab::kExitBadInput;
}

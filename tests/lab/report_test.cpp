// The HTML session report: written by demo, enumerate and io, self-contained, and rendered by a
// real browser (headless Chromium) into a DOM that holds the timeline and every device node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "cdcbus-lab/html_report.h"
#include "lab_run.h"

namespace {

using lab_test::run_lab;
using nlohmann::json;

// An instance path as an HTML attribute holds it ('&' escaped; the paths hold no other
// character HTML escapes).
std::string amp_escaped(std::string text) {
    for (size_t at = 0; (at = text.find('&', at)) != std::string::npos; at += 5)
        text.replace(at, 1, "&amp;");
    return text;
}

// The DOM after load, as headless Chromium dumps it; "" when the browser could not run.
std::string rendered_dom(const std::string& html_path) {
    // The sandbox needs an unprivileged user; as root Chromium runs only without it.
    const std::string sandbox = geteuid() == 0 ? " --no-sandbox" : "";
    const std::string profile = testing_support::scratch_path("chromium-profile");
    const std::string cmd = "chromium --headless --disable-gpu" + sandbox +
                            " --user-data-dir=" + profile + " --dump-dom file://" + html_path +
                            " 2>/dev/null";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    pclose(p);
    return out;
}

// The summary the page's script writes once loaded: "timeline: C callbacks, T transfers, N
// notifications; D device nodes".
struct Summary {
    int callbacks = -1, transfers = -1, notifications = -1, nodes = -1;
};
Summary summary_of(const std::string& dom) {
    std::smatch m;
    Summary s;
    static const std::regex re(
        "id=\"timeline-summary\">timeline: ([0-9]+) callbacks, ([0-9]+) transfers, ([0-9]+) "
        "notifications; ([0-9]+) device nodes<");
    if (std::regex_search(dom, m, re)) {
        s.callbacks = std::stoi(m[1]);
        s.transfers = std::stoi(m[2]);
        s.notifications = std::stoi(m[3]);
        s.nodes = std::stoi(m[4]);
    }
    return s;
}

// Nothing on the page reaches outside it: no script or style from elsewhere, no link, no
// image, no address but the SVG namespace.
void expect_self_contained(const std::string& html) {
    EXPECT_EQ(html.find("<script src"), std::string::npos);
    EXPECT_EQ(html.find("<link"), std::string::npos);
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_EQ(html.find("@import"), std::string::npos);
    std::string rest = html;
    const std::string svg_ns = "http://www.w3.org/2000/svg";
    for (size_t at; (at = rest.find(svg_ns)) != std::string::npos;)
        rest.erase(at, svg_ns.size());
    EXPECT_EQ(rest.find("http://"), std::string::npos);
    EXPECT_EQ(rest.find("https://"), std::string::npos);
}

struct ReportCase {
    const char* name;
    std::string args;   // the command, without --report
    std::string device; // the enumerate options of the same device
    int min_transfers;  // at least this many transfers on the timeline
    int min_notifications;
};

class SessionReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(SessionReport, BrowserRendersTheTimelineAndEveryDeviceNode) {
    const ReportCase& c = GetParam();
    const std::string page = testing_support::scratch_path("session.html");
    lab_test::LabRun r = run_lab(c.args + " --report " + page);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const std::string html = lab_test::read_file(page);
    ASSERT_FALSE(html.empty());
    expect_self_contained(html);

    // The device nodes enumerate reports for the same device.
    std::vector<std::string> paths;
    lab_test::LabRun en = run_lab("enumerate --json " + c.device);
    const json doc = json::parse(en.out);
    for (const json& n : doc["nodes"]) {
        paths.push_back(n["instance_path"]);
        for (const json& child : n["children"])
            paths.push_back(child["instance_path"]);
    }
    ASSERT_FALSE(paths.empty());

    const std::string dom = rendered_dom(page);
    ASSERT_FALSE(dom.empty()) << "headless Chromium produced no DOM (is the chromium package "
                                 "installed?)";
    EXPECT_NE(dom.find("data-rendered=\"yes\""), std::string::npos) << "the page's script did "
                                                                       "not run";
    const Summary s = summary_of(dom);
    EXPECT_GT(s.callbacks, 0) << dom.substr(0, 2000);
    EXPECT_GE(s.transfers, c.min_transfers);
    EXPECT_GE(s.notifications, c.min_notifications);
    EXPECT_EQ(s.nodes, static_cast<int>(paths.size()));
    EXPECT_NE(dom.find("<svg id=\"timeline\""), std::string::npos);
    for (const std::string& p : paths) {
        EXPECT_NE(dom.find("data-instance-path=\"" + amp_escaped(p) + "\""), std::string::npos)
            << p;
    }
    for (const char* section : {"id=\"device-tree\"", "id=\"debug-log\"", "id=\"teardown\"",
                                "bus view", "live objects 0, verifier violations 0"})
        EXPECT_NE(dom.find(section), std::string::npos) << section;
    EXPECT_NE(dom.find("Tarsel CDC Enumerator Driver"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Commands, SessionReport,
                         ::testing::Values(ReportCase{"enumerate_composite",
                                                      "enumerate --profile composite-acm2",
                                                      "--profile composite-acm2", 1, 0},
                                           // The demo's device is the default one.
                                           ReportCase{"demo", "demo", "", 10, 1},
                                           ReportCase{"io_ecm", "io --profile ecm --bytes 20000",
                                                      "--profile ecm", 10, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The demo's device and enumerate's default one are the same node: one .reg applies to both.
TEST(SessionReport, DemoAndEnumerateShareTheDefaultDevice) {
    const std::string page = testing_support::scratch_path("demo.html");
    ASSERT_EQ(run_lab("demo --report " + page).status, 0);
    const json doc = json::parse(run_lab("enumerate --json").out);
    const std::string path = doc["nodes"][0]["instance_path"];
    EXPECT_NE(lab_test::read_file(page).find("data-instance-path=\"" + amp_escaped(path) + "\""),
              std::string::npos)
        << path;
}

// Text from the session is escaped, and a failed check or a violation is shown as such.
TEST(SessionReport, EscapesTextAndShowsFailures) {
    lab::ReportPage page;
    page.command = "enumerate <x>";
    page.nodes = json::array({{{"instance_path", "USB\\A&B<script>"},
                               {"state", "started"},
                               {"status", "0x00000000"},
                               {"bus", nullptr},
                               {"children", json::array()}}});
    page.log = {{0, "line with <b>tag</b> & more\n"}, {10'000'000, "usb_evt_device_add: entered"}};
    page.teardown = {{"live_objects", 2},
                     {"verifier_violations", json::array({"[leak] 2 framework objects"})},
                     {"verifier_warnings", json::array()}};
    page.checks = {"bytes <lost>"};
    const std::string html = lab::html_report(page);
    EXPECT_EQ(html.find("<script>\""), std::string::npos);
    EXPECT_NE(html.find("USB\\A&amp;B&lt;script&gt;"), std::string::npos);
    EXPECT_NE(html.find("line with &lt;b&gt;tag&lt;/b&gt; &amp; more"), std::string::npos);
    EXPECT_NE(html.find("failed: bytes &lt;lost&gt;"), std::string::npos);
    EXPECT_NE(html.find("<li class=\"bad\">[leak] 2 framework objects</li>"), std::string::npos);
    // The callback one second in is drawn at the right end of the timeline.
    EXPECT_NE(html.find("<rect class=\"mark callback\""), std::string::npos);
    EXPECT_NE(html.find("1.000000 s: usb_evt_device_add: entered"), std::string::npos);
}

} // namespace

// The host firewall step against fake ufw, firewall-cmd and pkexec programs
// that record every argument list they are run with.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "desktop_fixture.h"
#include "seed/firewall.h"

namespace qeln::desktop {
namespace {

// Runs the firewall step against shell scripts in a temporary folder and checks both its result
// and the exact commands it issued. A test installs the fakes it wants and writes their state
// files, then calls ensure, then reads the log back with calls(). The scripts share one log, so
// the order across tools is visible, and they look up their state files at run time, so a rule
// added by one call is seen by the next. The fake pkexec marks the command it starts as root
// through QELN_FAKE_ROOT, which the fake ufw checks.
constexpr std::uint16_t kPort = 28333;

// A folder of fake tools; calls.log gets one line per run: the program's
// name and each argument, separated by tabs.
struct FakeTools {
  // Declared first because the two paths below are built from it, and members are initialised in
  // declaration order.
  test::TempDir dir;
  std::filesystem::path bin = dir.path() / "bin";
  // Holds the call log and the small files that steer the fakes, apart from bin so that none of
  // them can be found as a program.
  std::filesystem::path state = dir.path() / "state";

  FakeTools() {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(state);
  }

  // The recording part goes ahead of the body, so a run that exits early or replaces itself with
  // exec is still logged. Running ufw with allow and 28333/tcp leaves the line "ufw", tab,
  // "allow", tab, "28333/tcp". The body is joined on as it is, so a caller that formats its own
  // script must double the literal braces there.
  void install(const std::string& name, const std::string& body) const {
    // One line is built from several appends, so it stays whole only while the tools run one after
    // another.
    const std::string record = fmt::format(
        "printf '%s' '{}' >> '{}/calls.log'; for a in \"$@\"; do printf '\\t%s' \"$a\" >> '{}/calls.log'; done; "
        "echo >> '{}/calls.log'\n",
        name, state.string(), state.string(), state.string());
    test::write_file(bin / name, "#!/bin/sh\n" + record + body);
    // The file must exist before its mode can be set, and without the execute bit the fake could
    // not be started.
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
  }
  // A code other than 0 in pkexec.exit ends the script before the wrapped command, so only the
  // pkexec line is logged. Otherwise exec hands over to the command, which logs a second line of
  // its own and whose exit code becomes that of pkexec.
  void pkexec() const {
    install("pkexec", fmt::format("code=$(cat '{0}/pkexec.exit' 2>/dev/null || echo 0)\n"
                                  "[ \"$code\" = 0 ] || exit \"$code\"\nQELN_FAKE_ROOT=1 exec \"$@\"\n",
                                  state.string()));
  }
  // The switch only changes ufw.conf; the script's status text says active either way. That file
  // is how the on or off state can be read without root, since status refuses an ordinary user.
  void ufw(bool enabled) const {
    test::write_file(state / "ufw.conf", fmt::format("# ufw\nENABLED={}\nLOGLEVEL=low\n", enabled ? "yes" : "no"));
    // For allow, $2 is the port and $4 the comment text, $3 being the word "comment". The line it
    // appends to ufw.rules is what a later status prints, which lets the step verify its own rule.
    // A code in ufw.exit fails before anything is added, and ufw.noop claims success without
    // adding.
    install("ufw", fmt::format(R"(case "$1" in
status) [ -n "$QELN_FAKE_ROOT" ] || {{ echo "ERROR: You need to be root to run this script"; exit 1; }}
  echo "Status: active"; echo; echo "To   Action   From"; cat '{0}/ufw.rules' 2>/dev/null || true ;;
allow) code=$(cat '{0}/ufw.exit' 2>/dev/null || echo 0)
  if [ "$code" != 0 ]; then cat '{0}/ufw.message' 2>/dev/null || echo "ERROR: could not load rules"; exit "$code"; fi
  [ -f '{0}/ufw.noop' ] || echo "$2   ALLOW   Anywhere   # $4" >> '{0}/ufw.rules'
  echo "Rule added" ;;
esac
)",
                               state.string()));
  }
  // Only a plain --add-port changes what --query-port sees. A call starting with --permanent is
  // matched on its first argument and merely answers success, so the runtime rule has to be added
  // separately.
  void firewalld(bool running) const {
    if (running) test::write_file(state / "fwd.running", "");
    // The query strips the option name and compares whole lines, so 8333/tcp would not match a
    // stored 28333/tcp.
    install("firewall-cmd", fmt::format(R"(case "$1" in
--state) if [ -f '{0}/fwd.running' ]; then echo running; exit 0; fi; echo "not running"; exit 252 ;;
--query-port=*) if grep -qx "${{1#--query-port=}}" '{0}/fwd.ports' 2>/dev/null; then echo yes; exit 0; fi; echo no; exit 1 ;;
--add-port=*) echo "${{1#--add-port=}}" >> '{0}/fwd.ports'; echo success ;;
--permanent) echo success ;;
esac
)",
                                        state.string()));
  }
  // systemctl answers is-active with one state per unit: `states` maps a
  // unit to its state ("inactive" for the rest); `broken` answers as
  // systemctl does on a machine not run by systemd.
  void systemctl(const std::string& states, bool broken = false) const {
    // The message goes to stderr with exit code 1, and both are expected in the step's detail
    // text.
    if (broken) {
      install("systemctl", "echo 'System has not been booted with systemd as init system (PID 1).' >&2\nexit 1\n");
      return;
    }
    // The shift drops "is-active", leaving the unit names. The exit code starts at 3 and becomes 0
    // once one unit is active: with "nftables=active", asking for firewalld and nftables prints
    // "inactive" and "active" and exits 0. The states are put in single quotes, so they must not
    // contain one.
    install("systemctl", fmt::format(R"(shift
code=3
for unit in "$@"; do
  state=$(printf '%s\n' {} | sed -n "s/^$unit=//p")
  [ -n "$state" ] || state=inactive
  [ "$state" = active ] && code=0
  echo "$state"
done
exit $code
)",
                                     "'" + states + "'"));
  }
  // A file has effect only under a name that a script or settings() refers to, such as "ufw.exit"
  // or "ip_tables_names".
  void set(const std::string& name, const std::string& text) const { test::write_file(state / name, text); }

  // Only the fake folder is searched and the configuration paths point into the state folder, so
  // the tools and firewall of the machine running the tests do not affect the outcome. A tool that
  // was not installed here counts as missing.
  FirewallSettings settings() const {
    FirewallSettings s;
    s.program_dirs = {bin};
    s.ufw_conf = state / "ufw.conf";
    s.netfilter_tables = {state / "ip_tables_names"};
    return s;
  }
  // Rows that expect no calls rely on a log that was never created reading as empty.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    const std::string text = test::read_file(state / "calls.log");
    std::size_t begin = 0;
    while (begin < text.size()) {
      // If the last line lacks its newline, end is npos; substr then clamps the length to the rest
      // of the text, and the loop ends.
      const auto end = text.find('\n', begin);
      std::string line = text.substr(begin, end - begin);
      out.push_back(line);
      begin = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }
  // The path a fake tool is run by.
  std::string tool(const std::string& name) const { return (bin / name).string(); }
};

// The confirmed list carries keys from earlier steps. It is empty by default, which stands for a
// first run.
FirewallStep ensure(const FakeTools& tools, std::vector<std::string> confirmed = {}) {
  return ensure_firewall_rule(tools.settings(), p2p_rule_name(kPort), kPort, confirmed);
}

// The rows also fix the order of the looks. Loaded netfilter tables settle the matter before any
// program runs, hence the empty call list there. A tool that is installed but off is not asked
// about again through systemctl, so its unit drops out of the list.
TEST(Firewall, WithNoToolOnWhatAUserCanSeeDecides) {
  // The units asked about in every systemctl call here. The leading tab lets a row put firewalld,
  // ufw or neither in front.
  const std::string others = "\tnftables\tnetfilter-persistent\tiptables\tip6tables\tshorewall";
  struct Case {
    const char* name;
    bool ufw_off = false;        // ufw installed, switched off
    bool firewalld_off = false;  // firewalld installed, not running
    const char* systemctl = nullptr;  // unit=state lines; null: no systemctl
    bool no_systemd = false;
    const char* tables = nullptr;  // the netfilter table list
    SetupStepStatus status;
    std::string detail;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"plain install: no tool, no firewall service", false, false, "", false, nullptr, SetupStepStatus::done,
       "no host firewall active", {"systemctl\tis-active\tfirewalld\tufw" + others}},
      {"both tools off", true, true, "", false, nullptr, SetupStepStatus::done, "no host firewall active",
       {"firewall-cmd\t--state", "systemctl\tis-active" + others}},
      {"nftables active", true, false, "nftables=active", false, nullptr, SetupStepStatus::unsupported,
       "nftables is active, but QELN Desktop opens ports only through ufw or firewalld: allow incoming TCP port 28333 "
       "in that firewall by hand",
       {"systemctl\tis-active\tfirewalld" + others}},
      {"netfilter tables loaded", false, false, "", false, "filter\nnat\n", SetupStepStatus::unsupported,
       "netfilter tables are loaded (filter, nat), but QELN Desktop opens ports only through ufw or firewalld: allow "
       "incoming TCP port 28333 in that firewall by hand",
       {}},
      {"no systemctl", false, false, nullptr, false, nullptr, SetupStepStatus::unsupported,
       "no ufw or firewalld found, and whether another firewall filters cannot be told (systemctl not found): if one "
       "does, allow incoming TCP port 28333 in it by hand",
       {}},
      {"no systemd", true, false, "", true, nullptr, SetupStepStatus::unsupported,
       "neither ufw nor firewalld is on, and whether another firewall filters cannot be told (systemctl is-active: exit "
       "code: 1: System has not been booted with systemd as init system (PID 1).): if one does, allow incoming TCP "
       "port 28333 in it by hand",
       {"systemctl\tis-active\tfirewalld" + others}},
  };
  // New tools for each row give an empty log, so the calls compared belong to that row alone.
  for (const Case& c : cases) {
    FakeTools tools;
    // Installed although no row should use it: a prompt would then appear in the log and fail the
    // comparison.
    tools.pkexec();
    if (c.ufw_off) tools.ufw(false);
    if (c.firewalld_off) tools.firewalld(false);
    // This tests the pointer, not the text: "" still installs a systemctl that calls every unit
    // inactive, while null leaves the program out.
    if (c.systemctl) tools.systemctl(c.systemctl, c.no_systemd);
    if (c.tables) tools.set("ip_tables_names", c.tables);
    const FirewallStep step = ensure(tools);
    EXPECT_EQ(step.status, c.status) << c.name;
    EXPECT_EQ(step.detail, c.detail) << c.name;
    // Even the rows that end as done return no key, because no rule was seen in place.
    EXPECT_TRUE(step.confirmed_key.empty()) << c.name;
    // Nothing is asked with administrator rights.
    EXPECT_EQ(tools.calls(), c.calls) << c.name;
  }
}

TEST(Firewall, UfwAddsThroughPkexecWithAFixedArgumentListAndAsksNoMoreOnceConfirmed) {
  FakeTools tools;
  tools.pkexec();
  tools.ufw(true);
  const FirewallStep step = ensure(tools);
  EXPECT_EQ(step.status, SetupStepStatus::done);
  EXPECT_EQ(step.detail, "rule created");
  // The key names the tool and the port, and is what the second run below hands back.
  EXPECT_EQ(step.confirmed_key, "ufw 28333");
  // ufw's status needs root: refused to the user, then asked through pkexec.
  const std::vector<std::string> expected = {
      "ufw\tstatus",
      fmt::format("pkexec\t{}\tallow\t28333/tcp\tcomment\tQELN Seed Node P2P 28333", tools.tool("ufw")),
      "ufw\tallow\t28333/tcp\tcomment\tQELN Seed Node P2P 28333",
      fmt::format("pkexec\t{}\tstatus", tools.tool("ufw")),
      "ufw\tstatus",
  };
  // Each pkexec line is followed by the line of the command it started. After the refused look the
  // rule is added, and a second look with rights confirms it; the tool's own claim of success is
  // not enough.
  EXPECT_EQ(tools.calls(), expected);

  // The periodic re-run: no prompt for a rule seen in place.
  std::vector<std::string> calls = expected;
  // The status is refused again just as in the first run, but the key now stands in for the
  // answer, so one ufw line is added and no pkexec line.
  const FirewallStep again = ensure(tools, {step.confirmed_key});
  EXPECT_EQ(again.status, SetupStepStatus::done);
  EXPECT_EQ(again.detail, "already configured");
  calls.push_back("ufw\tstatus");
  EXPECT_EQ(tools.calls(), calls);
}

TEST(Firewall, UfwWithRootRightsChecksDirectly) {
  FakeTools tools;
  tools.pkexec();
  tools.ufw(true);
  // Written in the form the fake's allow command uses, so the step finds a rule that it did not
  // add itself.
  tools.set("ufw.rules", "28333/tcp   ALLOW   Anywhere   # QELN Seed Node P2P 28333\n");
  // As root.
  ::setenv("QELN_FAKE_ROOT", "1", 1);
  // The variable belongs to the whole process and is inherited by the fakes, so it is removed
  // right after this call; left set, it would let later tests read the status without pkexec.
  const FirewallStep step = ensure(tools);
  ::unsetenv("QELN_FAKE_ROOT");
  EXPECT_EQ(step.status, SetupStepStatus::done);
  EXPECT_EQ(step.detail, "already configured");
  EXPECT_EQ(tools.calls(), std::vector<std::string>{"ufw\tstatus"});
}

// One way for the step to fail: a state file to write before the run and the detail expected from
// it.
struct FailureCase {
  const char* name;
  const char* file;
  const char* content;
  std::string detail;
  std::string message = "";  // what the failing tool prints instead of its one line
};

TEST(Firewall, ExitCodesAreHonouredAndARuleNotInPlaceIsNoSuccess) {
  // Code 126 comes from pkexec itself and is reported as rights not granted, whereas 3 and 4 are
  // ufw's own codes passed through by exec. In the last row the line breaks, the blank line and
  // the indent collapse into one "; ", and the escape byte is printed as \x1B.
  const FailureCase cases[] = {
      {"prompt declined", "pkexec.exit", "126",
       "ufw could not add the rule for TCP port 28333: administrator rights were not granted (pkexec exit code 126)"},
      {"tool fails", "ufw.exit", "3",
       "ufw could not add the rule for TCP port 28333: exit code: 3: ERROR: could not load rules"},
      {"success but no rule", "ufw.noop", "",
       "ufw reported success, but the rule for TCP port 28333 is not in place"},
      // Its lines read as one; what could act on a terminal or a page stays escaped.
      {"tool fails over several lines", "ufw.exit", "4",
       "ufw could not add the rule for TCP port 28333: exit code: 4: ERROR: could not load rules; see "
       "/var/log/ufw\\x1B[2J",
       "ERROR: could not load rules\r\n\n  see /var/log/ufw\x1b[2J\n"},
  };
  for (const FailureCase& c : cases) {
    FakeTools tools;
    tools.pkexec();
    tools.ufw(true);
    // For ufw.noop the content is empty, as only the file's existence is tested.
    tools.set(c.file, c.content);
    // Without this file the script prints its own one-line error, which the "tool fails" row
    // expects.
    if (!c.message.empty()) tools.set("ufw.message", c.message);
    const FirewallStep step = ensure(tools);
    EXPECT_EQ(step.status, SetupStepStatus::failed) << c.name;
    EXPECT_EQ(step.detail, c.detail) << c.name;
    // A key returned here would let the next run report a rule that was never seen as already
    // configured.
    EXPECT_TRUE(step.confirmed_key.empty()) << c.name;
  }
  // No pkexec is installed this time, so the step has to stop after the refused status and say
  // why.
  FakeTools tools;
  tools.ufw(true);
  const FirewallStep step = ensure(tools);
  EXPECT_EQ(step.status, SetupStepStatus::failed);
  EXPECT_EQ(step.detail, "pkexec not found: cannot ask for administrator rights to open TCP port 28333 in ufw");
  // Only the look that needs no rights.
  EXPECT_EQ(tools.calls(), std::vector<std::string>{"ufw\tstatus"});
}

TEST(Firewall, FirewalldChecksWithoutRightsAndAddsRuntimeAndPermanentRules) {
  FakeTools tools;
  tools.pkexec();
  tools.firewalld(true);
  const FirewallStep step = ensure(tools);
  EXPECT_EQ(step.status, SetupStepStatus::done);
  EXPECT_EQ(step.detail, "rule created");
  const std::string cmd = tools.tool("firewall-cmd");
  std::vector<std::string> expected = {
      "firewall-cmd\t--state",
      "firewall-cmd\t--query-port=28333/tcp",
      fmt::format("pkexec\t{}\t--add-port=28333/tcp", cmd),
      "firewall-cmd\t--add-port=28333/tcp",
      fmt::format("pkexec\t{}\t--permanent\t--add-port=28333/tcp", cmd),
      "firewall-cmd\t--permanent\t--add-port=28333/tcp",
      "firewall-cmd\t--query-port=28333/tcp",
  };
  // The two questions need no rights and go out directly, while each addition has its own pkexec
  // call: first the running rule set, then the permanent one. The closing query checks the running
  // set.
  EXPECT_EQ(tools.calls(), expected);

  // Although the key is passed in, the rule is still queried, because firewalld answers without
  // rights. The port stored by the first run gives the "yes".
  const FirewallStep again = ensure(tools, {step.confirmed_key});
  EXPECT_EQ(again.detail, "already configured");
  expected.push_back("firewall-cmd\t--state");
  expected.push_back("firewall-cmd\t--query-port=28333/tcp");
  EXPECT_EQ(tools.calls(), expected);
}

// The function gets only the port, with no settings or tools, so it has nothing to run. The
// refusal is reported as unsupported, not as failed.
TEST(Firewall, TheRpcPortIsNeverOpened) {
  const FirewallStep step = rpc_firewall_step(28332);
  EXPECT_EQ(step.status, SetupStepStatus::unsupported);
  EXPECT_EQ(step.detail, "not opened: the RPC port 28332 serves on loopback only");
}

}  // namespace
}  // namespace qeln::desktop

/*
 * Checks the command line in the order a start would use it: the config option is taken out of the
 * arguments, then the rest is matched against the version, help and command names. The first
 * argument is the program name and stays in place, so a command is looked for at index 1.
 */
#include "runtime/cli.h"

#include <gtest/gtest.h>

namespace qeln {
namespace {

using Args = std::vector<std::string>;

TEST(CliTest, ConfigOptionIsTakenOutAnywhere) {
  struct Case {
    Args in;
    Args out;
    std::optional<std::string> path;
  };
  // The word after `--config` is its value whatever it looks like, so `--version` becomes a path
  // here. Only the exact lower-case spelling with a separate value counts; `--config=a.toml` stays
  // among the arguments.
  const Case cases[] = {
      {{}, {}, std::nullopt},
      {{"node"}, {"node"}, std::nullopt},
      {{"node", "--config", "a.toml", "--sync", "p:1"}, {"node", "--sync", "p:1"}, "a.toml"},
      {{"node", "--sync", "p:1", "--config", "a.toml"}, {"node", "--sync", "p:1"}, "a.toml"},
      {{"node", "--config", "--version"}, {"node"}, "--version"},
      {{"node", "--config=a.toml"}, {"node", "--config=a.toml"}, std::nullopt},
      {{"node", "--CONFIG", "x"}, {"node", "--CONFIG", "x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_cli_args(c.in);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->args, c.out);
    EXPECT_EQ(parsed->config_path, c.path);
  }
}

TEST(CliTest, ConfigOptionErrors) {
  // Repeating the option is an error even with the same value. In the second case the repeat also
  // lacks a value, and the repeat is what gets reported.
  const std::pair<Args, std::string> cases[] = {
      {{"node", "--config", "a", "--config", "a"}, "`--config` bir kez verilebilir."},
      {{"node", "--config", "a", "--peers", "--config"}, "`--config` bir kez verilebilir."},
      {{"node", "--config"}, "Kullanim: --config <path>"},
      {{"node", "--peers", "--config"}, "Kullanim: --config <path>"},
  };
  for (const auto& [args, message] : cases) {
    auto parsed = parse_cli_args(args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), message);
  }
}

TEST(CliTest, HelpIsTheTenLines) {
  const std::string help = help_text();
  // Counting newlines gives the number of lines only because the last line ends in one too, as
  // checked below.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 10);
  EXPECT_TRUE(help.starts_with("QELN Node CLI\n  --config <path>                    Config dosyasi\n"));
  EXPECT_TRUE(help.ends_with("  --version                          Version bilgisi\n"));
}

TEST(CliTest, VersionAndHelpOnlyAsTheCommand) {
  EXPECT_TRUE(is_version_request(Args{"n", "--version"}));
  EXPECT_TRUE(is_version_request(Args{"n", "-V", "x"}));
  // Only index 1 is looked at, so `-V` further on is an argument of another command.
  EXPECT_FALSE(is_version_request(Args{"n", "--peers", "-V"}));
  EXPECT_FALSE(is_version_request(Args{"n"}));
  EXPECT_TRUE(is_help_request(Args{"n", "-h"}));
  EXPECT_TRUE(is_help_request(Args{"n", "--help", "more"}));
  EXPECT_FALSE(is_help_request(Args{"n", "--HELP"}));
}

TEST(CliTest, SelectionByExactNameAndLeastCount) {
  // The number is the least argument count with the program name included: `n --hello p` is 3 and
  // matches, while `n --connect p` is 3 where 4 are needed. Extra arguments are accepted.
  const CommandSpec<int> table[] = {{"--hello", 3, 1}, {"--connect", 4, 2}, {"--peers", 2, 3}};
  const std::span<const CommandSpec<int>> span(table);
  const std::pair<Args, int> cases[] = {
      {{"n", "--hello", "p"}, 1},
      {{"n", "--hello", "p", "me", "extra"}, 1},
      {{"n", "--hello"}, 0},
      {{"n", "--connect", "p"}, 0},
      {{"n", "--connect", "p", "me"}, 2},
      {{"n", "--peers"}, 3},
      {{"n", "--Peers"}, 0},
      {{"n", "--peer"}, 0},
      {{"n", "peers"}, 0},
      {{"n"}, 0},
  };
  for (const auto& [args, expected] : cases) {
    const auto* spec = select_command(span, args);
    // Handlers are numbered from 1 so that 0 can stand for no match. The message falls back to
    // index 0 when there is no command word to show.
    EXPECT_EQ(spec ? spec->handler : 0, expected) << args[args.size() > 1 ? 1 : 0];
  }
}

}  // namespace
}  // namespace qeln

/*
 * Turns the command line into either checked options to run with or a text and an exit code to
 * leave with. parseCommandLine first looks for a help or version switch, then has readArguments
 * collect the options as written, and only then checks their values one by one. Nothing is printed
 * here: help, version and error texts alike travel in errText. The kOptions table drives the
 * parser, the usage text, the man page and the completion script, so an option added there shows
 * up in all of them.
 */
#include "server/options.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/posix_io.hpp"
#include "core/settings.hpp"

namespace vexo::server {

namespace {

// A new option needs an id here, a row in kOptions and a case in parseCommandLine's switch.
enum class OptionId { Help, Path, Port, Allow, Rule, File, Version };

struct OptionInfo {
  OptionId id;
  std::string_view name;
  std::string_view placeholder;  // empty for a switch
  std::string_view help;
};

// In the order the usage text lists them.
constexpr OptionInfo kOptions[] = {
    {OptionId::Help, "help", "",
     "Show context-sensitive help (also try --help-long and --help-man)."},
    {OptionId::Path, "path", "DIRECTORY",
     "Directory where host shared files(Default is current directory)."},
    {OptionId::Port, "port", "PORT", "HTTP listening port(Default is 80)."},
    {OptionId::Allow, "allow", "LIST",
     "Allowed IPv4 addresses(Allow any address by default).\n\nWhite list mode: "
     "\"listitem1[,listitem2,...]\"\ne.g. \"192.168.1.2-192.168.1.10,192.169.1.222\" allows this "
     "10 addresses.\n\nBlack list mode: \"not(listitem1[,listitem2,...])\"\ne.g. "
     "\"not(192.168.1.2-192.168.1.10,192.169.1.222)\" bans this 10 addresses!"},
    {OptionId::Rule, "rule", "LIST",
     "Access rules(anybody can access any thing by default).\n\nList defines "
     "like:\"USER:PWD:MASK[:DIR:MASK...][|...]\":\n 1,USER and PWD is account name and password\n "
     "2,MASK is access mask,'r'=read,'w'=write,''=NO present\n 3,read=(view and "
     "download),write=(delete,upload,create)\n 4,DIR is directory name\n 5,The 3rd field is "
     "access mask of shared root directory\n 6,The optional fields is pairs of sub-directory and "
     "mask\n 7,The optional sub-directory's mask overwrite parent's\n 8,You should avoid '|' ':' "
     "and white space(exclude DIR)\nFor instance:\n\"::|root:552637:rw\" bans guest, and defines "
     "a account 'root' can do anything\n"},
    {OptionId::File, "file", "FILE", "A configuration file which overwrites the settings."},
    {OptionId::Version, "version", "", "Show application version."},
};

// Switches of the parser itself, not listed in the usage text.
constexpr std::string_view kHiddenSwitches[] = {"help-long", "help-man", "completion-bash",
                                                "completion-script-bash"};

// Help texts narrower than this would be unreadable; wrap them at this width regardless.
constexpr int kMinHelpWidth = 20;

// Names must match in full and in case; "--pa" does not stand for "--path". The pointer leads into
// the constant table, so it can be kept.
const OptionInfo* findOption(std::string_view name) {
  for (const auto& option : kOptions)
    if (option.name == name) return &option;
  return nullptr;
}

bool isHiddenSwitch(std::string_view name) {
  return std::ranges::find(kHiddenSwitches, name) != std::end(kHiddenSwitches);
}

// Gives "--port=PORT" for an option with a value and "--help" for a switch.
std::string optionLabel(const OptionInfo& option) {
  std::string label = "--" + std::string(option.name);
  if (!option.placeholder.empty()) label += "=" + std::string(option.placeholder);
  return label;
}

// Keeps an empty last piece: "a\n" gives "a" and "". The line break that ends the help of --rule
// thus becomes a blank line in the usage text. Empty text gives one empty line, not none.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      return lines;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// Greedy word wrap of each line of `text`; the text's own line breaks and a line's leading blanks
// are kept, and a word longer than `width` gets a line of its own.
std::vector<std::string> wrapText(std::string_view text, std::size_t width) {
  std::vector<std::string> out;
  for (std::string_view line : splitLines(text)) {
    // For an empty or all-blank line the search gives npos, which min turns into the line's size,
    // so the word loop is skipped.
    std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
    std::string current(line.substr(0, indent));
    bool hasWord = false;
    std::size_t pos = indent;
    while (pos < line.size()) {
      std::size_t end = std::min(line.find(' ', pos), line.size());
      std::string_view word = line.substr(pos, end - pos);
      pos = end + 1;
      // A run of spaces between words yields empty words; dropping them leaves one space.
      if (word.empty()) continue;
      // At width 10, "aaaa bbbb cc" breaks before "cc", since 9 + 1 + 2 is over 10. Without
      // hasWord, a first word that is too long would push out an empty line before it. Width is
      // counted in bytes, and the lines after a break start without the indent.
      if (hasWord && current.size() + 1 + word.size() > width) {
        out.push_back(std::move(current));
        current.clear();
        hasWord = false;
      }
      if (hasWord) current += ' ';
      current += word;
      hasWord = true;
    }
    out.push_back(std::move(current));
  }
  return out;
}

// Writes the manual page as roff source, one .TP entry for each row of kOptions.
std::string manText(std::string_view prog) {
  // Keeps text from being read as roff markup: a backslash would start an escape, and a "." or "'"
  // at the start of a line would make it a request, so "\&" goes before it. "\-" prints a real
  // minus sign, which option names need to be copied correctly.
  auto escape = [](std::string_view text) {
    std::string out;
    if (text.starts_with('.') || text.starts_with('\'')) out = "\\&";
    for (char c : text) {
      if (c == '\\')
        out += "\\e";
      else if (c == '-')
        out += "\\-";
      else
        out += c;
    }
    return out;
  };
  std::string out = ".TH " + escape(prog) + " 1 " + std::string(kProgramVersion) + " \"\"\n";
  out += ".SH \"NAME\"\n" + escape(prog) + "\n";
  out += ".SH \"SYNOPSIS\"\n.TP\n\\fB" + escape(prog) + " [<flags>]\\fR\n";
  out += ".SH \"OPTIONS\"\n";
  for (const auto& option : kOptions) {
    out += ".TP\n\\fB" + escape(optionLabel(option)) + "\\fR\n";
    bool first = true;
    std::string_view help = option.help;
    while (help.ends_with('\n')) help.remove_suffix(1);
    for (std::string_view line : splitLines(help)) {
      if (line.empty()) {
        out += ".sp\n";
        // The blank line already breaks the text, so the line after it needs no ".br".
        first = true;
        continue;
      }
      // roff would otherwise fill the lines into one paragraph and lose the help text's own
      // breaks.
      if (!first) out += ".br\n";
      out += escape(line) + "\n";
      first = false;
    }
  }
  return out;
}

// Builds a bash function that offers directories after --path, files after --file and the option
// names elsewhere, then registers it for `prog`.
std::string completionScript(std::string_view prog) {
  std::string function = "_";
  // A shell function's name is kept to letters, digits and "_": "my-app" gives
  // "_my_app_bash_autocomplete". The cast matters because isalnum is undefined for negative char
  // values.
  for (char c : prog) function += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  function += "_bash_autocomplete";
  std::string words;
  for (const auto& option : kOptions) {
    if (!words.empty()) words += ' ';
    words += "--" + std::string(option.name);
  }
  return function +
         "() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
         "  case \"$prev\" in\n"
         "    --path) COMPREPLY=($(compgen -d -- \"$cur\")); return 0 ;;\n"
         "    --file) COMPREPLY=($(compgen -f -- \"$cur\")); return 0 ;;\n"
         "  esac\n"
         "  COMPREPLY=($(compgen -W \"" +
         words +
         "\" -- \"$cur\"))\n"
         "}\n"
         "complete -F " +
         function + " " + std::string(prog) + "\n";
}

// What the first help or version switch on the command line prints, if there is one. They win
// over every error, so they are looked for before anything is parsed.
std::optional<std::string> helpOrVersion(std::span<const std::string> args, std::string_view prog,
                                         int consoleWidth) {
  // Arguments are compared whole and without regard to their place: "--rule --help" prints the
  // help although "--help" stands where a value would, while "--help=x" is not matched and is
  // refused later by readArguments.
  for (const auto& arg : args) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "--help-long") return usageText(prog, consoleWidth);
    if (arg == "--version") return std::string(kProgramVersion) + "\n";
    if (arg == "--help-man") return manText(prog);
    if (arg == "--completion-bash" || arg == "--completion-script-bash")
      return completionScript(prog);
  }
  return std::nullopt;
}

// Decimal, "0x" hexadecimal or leading-"0" octal, up to 2^32-1.
std::optional<std::uint32_t> parsePort(std::string_view text) {
  unsigned base = 10;
  // "0x50" and "0120" both give 80. "0" alone stays decimal, and "0x" without digits falls to the
  // octal case, where "x" is refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    // Digits are read as hexadecimal first and then held against the base, so "08" and "1a" fail
    // here.
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    // Checked after each digit, so value stays below 2^32 and the next multiplication cannot
    // overflow 64 bits, however long the text.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The message for a --path value that is not a directory, or nullopt when it is one.
std::optional<std::string> directoryProblem(const std::string& path) {
  core::FileStatus st;
  if (int error = core::statPath(path, st); error != 0) {
    // ENOTDIR means that a component before the last is not a directory, so the path cannot exist
    // either.
    if (error == ENOENT || error == ENOTDIR) return "path '" + path + "' does not exist";
    std::string reason = std::strerror(error);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return "stat " + path + ": " + reason;
  }
  if (!st.isDirectory()) return "'" + programName(path) + "' is a file";
  return std::nullopt;
}

// One option as read from the command line, checked once all are read.
struct Given {
  // Points into kOptions and is not null: readArguments leaves out the hidden switches, which have
  // no row there. parseCommandLine relies on this.
  const OptionInfo* option;
  std::string value;
};

// The first option or argument that cannot be read, or nullopt when all are read into `given`.
std::optional<std::string> readArguments(std::span<const std::string> args,
                                         std::vector<Given>& given) {
  bool argumentsOnly = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The program takes no positional arguments, so whatever follows "--" is refused; "--" as the
    // last argument is accepted.
    if (argumentsOnly) return "unexpected argument '" + arg + "'";
    if (arg == "--") {
      argumentsOnly = true;
      continue;
    }
    if (arg.starts_with("--")) {
      std::string_view body = std::string_view(arg).substr(2);
      // The first "=" splits, so a value may contain more of them. "--allow=" gives an empty
      // value, which differs from leaving the value out.
      std::size_t equals = body.find('=');
      std::string name(body.substr(0, equals));
      const OptionInfo* option = findOption(name);
      if (!option && !isHiddenSwitch(name)) return "unknown long flag '--" + name + "'";
      // A hidden switch has no row in the table, so the null test must come first.
      bool isSwitch = !option || option->placeholder.empty();
      if (equals != std::string_view::npos) {
        // A switch takes no value: what follows "=" is a stray argument.
        std::string value(body.substr(equals + 1));
        if (isSwitch) return "unexpected argument '" + value + "'";
        given.push_back({option, std::move(value)});
      } else if (isSwitch) {
        if (option) given.push_back({option, {}});
      } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
        // The next argument is the value unless it starts with a dash and is longer than that:
        // "--file -" takes "-", but "--rule -x" fails and has to be written "--rule=-x". The
        // increment keeps the value from being read again as an argument.
        given.push_back({option, args[++i]});
      } else {
        return "expected argument for flag '--" + name + "'";
      }
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      // The first character after the dash is the flag, UTF-8 sequence and all.
      auto lead = static_cast<unsigned char>(arg[1]);
      // The lead byte tells how long the character is, so the message does not cut it in half:
      // "-é" starts with 0xC3 and takes 2 bytes. For "-port" the message names "-p".
      std::size_t length = lead < 0x80    ? 1
                           : lead >= 0xF0 ? 4
                           : lead >= 0xE0 ? 3
                           : lead >= 0xC0 ? 2
                                          : 1;
      return "unknown short flag '-" + arg.substr(1, length) + "'";
    }
    // Reached by plain words, by an empty argument and by a lone "-".
    return "unexpected argument '" + arg + "'";
  }
  return std::nullopt;
}

}  // namespace

// Gives the last component of a path: "/usr/bin/vexo/" gives "vexo", "/" stays "/" and "" gives
// ".". directoryProblem uses it too, to name a file in its message.
std::string programName(std::string_view argv0) {
#ifdef _WIN32
  constexpr std::string_view kSeparators = "/\\";
#else
  constexpr std::string_view kSeparators = "/";
#endif
  if (argv0.empty()) return ".";
  // Stops at one character, so that a path made only of separators is not emptied.
  while (argv0.size() > 1 && kSeparators.find(argv0.back()) != std::string_view::npos)
    argv0.remove_suffix(1);
  if (argv0.size() == 1 && kSeparators.find(argv0.front()) != std::string_view::npos)
    return std::string(argv0);
  std::size_t slash = argv0.find_last_of(kSeparators);
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

std::string usageText(std::string_view prog, int consoleWidth) {
  std::size_t labelWidth = 0;
  for (const auto& option : kOptions) labelWidth = std::max(labelWidth, optionLabel(option).size());
  // Two blanks before the label and two after the widest one. That is "--path=DIRECTORY" with 16
  // characters, so help starts at column 20 and an 80-column console leaves 60 for it.
  const std::size_t column = 2 + labelWidth + 2;
  // Subtracted as int, because on a console narrower than the column an unsigned result would wrap
  // to a huge width. At 30 columns the 10 left over are raised to kMinHelpWidth.
  const std::size_t helpWidth =
      static_cast<std::size_t>(std::max(consoleWidth - static_cast<int>(column), kMinHelpWidth));

  std::string out = "usage: " + std::string(prog) + " [<flags>]\n\nFlags:\n";
  for (const auto& option : kOptions) {
    std::string entry = "  " + optionLabel(option);
    bool first = true;
    for (const auto& line : wrapText(option.help, helpWidth)) {
      if (first) {
        // Pads the label up to the help column; no label is longer than labelWidth, so nothing is
        // cut off.
        entry.resize(column, ' ');
        out += entry + line + "\n";
        first = false;
      } else if (line.empty()) {
        // Blank lines are written without padding, so the text has no trailing spaces.
        out += "\n";
      } else {
        out += std::string(column, ' ') + line + "\n";
      }
    }
  }
  return out;
}

// The order decides which message the user sees: help or version first, then arguments that cannot
// be read, then a bad default directory, then repeated options and bad values in the order given.
// So "--port=x --bogus" complains about "--bogus".
ParseOutcome parseCommandLine(std::span<const std::string> args, std::string_view prog,
                              int consoleWidth) {
  ParseOutcome outcome;
  if (auto text = helpOrVersion(args, prog, consoleWidth)) {
    outcome.kind = ParseOutcome::Exit;
    outcome.exitCode = 0;
    outcome.errText = std::move(*text);
    return outcome;
  }

  // Returns a copy of `outcome`, whose options may be partly filled by then; they are meant for
  // use only when kind is Run.
  auto fail = [&](const std::string& message) {
    outcome.kind = ParseOutcome::Exit;
    outcome.exitCode = 1;
    outcome.errText = std::string(prog) + ": error: " + message + ", try --help\n";
    return outcome;
  };

  std::vector<Given> given;
  if (auto problem = readArguments(args, given)) return fail(*problem);

  // The default directory is checked like a given one.
  bool pathGiven =
      std::ranges::any_of(given, [](const Given& g) { return g.option->id == OptionId::Path; });
  // With --path given, the default is not looked at, so an unusable default does no harm.
  if (!pathGiven)
    if (auto problem = directoryProblem(outcome.options.path)) return fail(*problem);

  std::vector<OptionId> seen;
  for (auto& [option, value] : given) {
    // Tested before the value, so a second --port is reported as repeated even if its number is
    // bad too.
    if (std::ranges::find(seen, option->id) != seen.end())
      return fail("flag '" + std::string(option->name) + "' cannot be repeated");
    seen.push_back(option->id);
    Options& options = outcome.options;
    switch (option->id) {
      case OptionId::Path:
        // The check has to come before the move below, which leaves `value` without its text.
        if (auto problem = directoryProblem(value)) return fail(*problem);
        options.path = std::move(value);
        break;
      case OptionId::Port:
        if (auto port = parsePort(value))
          options.port = *port;
        else
          return fail("invalid port '" + value + "': not an unsigned 32-bit number");
        break;
      case OptionId::Allow:
        options.allow = std::move(value);
        break;
      case OptionId::Rule:
        options.rule = std::move(value);
        break;
      case OptionId::File:
        // Only the name is stored; whether the file can be read is not checked here.
        options.file = std::move(value);
        break;
      case OptionId::Help:
      case OptionId::Version:
        break;  // handled before parsing
    }
  }
  outcome.kind = ParseOutcome::Run;
  return outcome;
}

}  // namespace vexo::server

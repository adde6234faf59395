// The prompt: commands with arguments and 'quotes', pipes, <, > and >>, and the built-in cd and exit.
#include <user/lib/base.h>
#include <user/lib/signals.h>

namespace {

constexpr size_t LINE_SIZE = 1024;
constexpr size_t MAX_WORDS = 64;
constexpr size_t MAX_STAGES = 16;

struct Command {
  const char* argv[MAX_WORDS + 1];
  size_t argc;
  const char* input;
  const char* output;
  int output_mode;
};

struct Pipeline {
  Command stages[MAX_STAGES];
  size_t count;
  char words[2 * LINE_SIZE];
};

class Parser {
 public:
  Parser(const char* line, Pipeline& pipeline) : next_(line), pipeline_(pipeline), store_(pipeline.words) {}

  // Returns what is wrong with the line, or null.
  const char* parse() {
    pipeline_.count = 0;
    if (peek() == '\0') return nullptr;
    do {
      if (pipeline_.count == MAX_STAGES) return "too many commands";
      if (const char* error = parse_command(pipeline_.stages[pipeline_.count++] = {})) return error;
    } while (accept('|'));
    return unclosed_ ? "a quote is not closed" : nullptr;
  }

 private:
  static bool ends_word(char c) { return c == '\0' || c == ' ' || c == '\t' || c == '|' || c == '<' || c == '>'; }

  char peek() {
    while (*next_ == ' ' || *next_ == '\t') next_++;
    return *next_;
  }

  bool accept(char c) { return peek() == c && next_++; }

  const char* word() {
    if (ends_word(peek())) return nullptr;
    const char* start = store_;
    char quote = '\0';
    for (; quote != '\0' ? *next_ != '\0' : !ends_word(*next_); next_++) {
      if (*next_ == quote) {
        quote = '\0';
      } else if (quote == '\0' && (*next_ == '\'' || *next_ == '"')) {
        quote = *next_;
      } else {
        *store_++ = *next_;
      }
    }
    unclosed_ |= quote != '\0';
    *store_++ = '\0';
    return start;
  }

  const char* parse_command(Command& command) {
    while (peek() != '\0' && peek() != '|') {
      if (accept('<')) {
        if ((command.input = word()) == nullptr) return "< needs a file";
      } else if (accept('>')) {
        command.output_mode = accept('>') ? O_APPEND : O_TRUNC;
        if ((command.output = word()) == nullptr) return "> needs a file";
      } else {
        if (command.argc == MAX_WORDS) return "too many arguments";
        command.argv[command.argc++] = word();
      }
    }
    return command.argc == 0 ? "a command is missing" : nullptr;
  }

  const char* next_;
  Pipeline& pipeline_;
  char* store_;
  bool unclosed_ = false;
};

void move_descriptor(int fd, int target) {
  if (fd == target) return;
  dup2(fd, target);
  close(fd);
}

void redirect(const char* path, int flags, int target) {
  if (path == nullptr) return;
  const int fd = open(path, flags | O_LARGEFILE);
  if (fd < 0) exit(complain(path, fd));
  move_descriptor(fd, target);
}

void set_keyboard_signals(sighandler_t disposition) {
  set_disposition(SIGINT, disposition);
  set_disposition(SIGQUIT, disposition);
}

[[noreturn]] void execute(const Command& command) {
  set_keyboard_signals(SIG_DFL);
  redirect(command.input, O_RDONLY, STDIN);
  redirect(command.output, O_WRONLY | O_CREAT | command.output_mode, STDOUT);

  const char* name = command.argv[0];
  char path[LINE_SIZE + 8];
  snprintf(path, sizeof path, strstr(name, "/") != nullptr ? "%s" : "/bin/%s", name);
  complain(name, execve(path, command.argv));
  exit(127);
}

void run(const Pipeline& pipeline) {
  int input = STDIN;
  for (size_t n = 0; n < pipeline.count; n++) {
    int ends[2] = {STDIN, STDOUT};
    int result = n + 1 < pipeline.count ? pipe(ends) : 0;
    if (result == 0) {
      result = spawn([&] {
        if (ends[0] != STDIN) close(ends[0]);
        move_descriptor(input, STDIN);
        move_descriptor(ends[1], STDOUT);
        execute(pipeline.stages[n]);
      });
    }
    if (input != STDIN) close(input);
    if (ends[1] != STDOUT) close(ends[1]);
    input = ends[0];
    if (result < 0) {
      complain("sh", result);
      break;
    }
  }
  if (input != STDIN) close(input);

  for (int status; wait(&status) > 0;) {
    const int sig = ending_signal(status);
    if (sig == SIGINT) printf("\n");
    if (sig != 0 && sig != SIGINT && sig != SIGPIPE) dprintf(STDERR, "ended by signal %d\n", sig);
  }
}

bool run_built_in(const Command& command) {
  const char* argument = command.argv[1];
  if (strcmp(command.argv[0], "exit") == 0) exit(argument != nullptr ? atoi(argument) : 0);
  if (strcmp(command.argv[0], "cd") != 0) return false;
  if (const int result = chdir(argument != nullptr ? argument : "/"); result < 0) complain("cd", result);
  return true;
}

// A byte at a time, so that what follows the line is left for the command. False at the end of the input.
bool read_line(char (&line)[LINE_SIZE]) {
  size_t length = 0;
  for (char c = '\0'; c != '\n'; length++) {
    if (read(STDIN, &c, 1) != 1) return false;
    if (length < LINE_SIZE) line[length] = c;
  }
  if (length > LINE_SIZE) dprintf(STDERR, "sh: the line is too long\n");
  line[length > LINE_SIZE ? 0 : length - 1] = '\0';
  return true;
}

}  // namespace

int main(int, char**) {
  set_keyboard_signals(SIG_IGN);
  set_disposition(SIGTSTP, SIG_IGN);  // inherited: there is no job control to continue a stopped command

  static Pipeline pipeline;
  for (char line[LINE_SIZE]; printf("# ") >= 0 && read_line(line);) {
    if (const char* error = Parser(line, pipeline).parse()) {
      dprintf(STDERR, "sh: %s\n", error);
    } else if (pipeline.count != 1 || !run_built_in(pipeline.stages[0])) {
      run(pipeline);
    }
  }
  return 0;
}

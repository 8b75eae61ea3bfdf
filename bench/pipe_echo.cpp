// Echoes each line of standard input to standard output and flushes it at
// once. Driven like an MCP server over its pipes, it gives the least that one
// line-based round trip can cost on this machine: the pipe floor.
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>

int main() {
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, stdin)) > 0) {
    if (fwrite(line, 1, static_cast<size_t>(length), stdout) != static_cast<size_t>(length) ||
        fflush(stdout) != 0) {
      return 1;
    }
  }
  free(line);
  return 0;
}

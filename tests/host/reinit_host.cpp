// An embedding program that starts Python, runs a script, ends Python, and
// does it again in the same process, as a C++ application hosting scripts
// does. Exit status: 0 when every run of the script ended without an
// exception, 10 + the run that failed, 2 on wrong use.
//   reinit_host RUNS SCRIPT
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s RUNS SCRIPT\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  for (int run = 0; run < runs; ++run) {
    Py_Initialize();
    const int failed = PyRun_SimpleString(argv[2]);
    if (Py_FinalizeEx() != 0 || failed != 0) return 10 + run;
  }
  return 0;
}

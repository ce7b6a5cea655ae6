// Loads the MIDI tunnel library from the folder named on the command line, the way the program
// does, and nothing else: whatever appears on disk beside it is the loader's doing.
#include "device/midi_transport.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return kuvra::device::load_syxpipe_library({argv[1]}) ? 0 : 1;
}

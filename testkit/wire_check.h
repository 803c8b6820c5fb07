// Wireshark's reading of the frames a test exchanged with a peer: every frame of a conversation,
// in order and with its direction, is put in a capture file (text2pcap's dummy TCP headers between
// 127.0.0.1:40000 and 127.0.0.1:port) and decoded by tshark with the dissector named. The test
// then checks the summary line of each frame: the frame kind the dissector saw, and that it saw
// no malformed frame, no expert warning and no frame cut short.
//
// Needs Debian's tshark (text2pcap comes with it); tshark_available tells a test to skip. Runs
// the tools in a temporary folder of its own; called from the test thread only.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/hex.h"
#include "testkit/temp_dir.h"
#include "testkit/test_tools.h"

namespace tm_test {

// One frame of a conversation: to_port true for a frame sent to the side on port (for 104 the
// controlled station), false for one sent from it.
struct wire_frame {
  bool to_port;
  std::vector<uint8_t> data;
};

inline bool tshark_available() {
  return access("/usr/bin/tshark", X_OK) == 0 && access("/usr/bin/text2pcap", X_OK) == 0;
}

// One summary line per frame as tshark prints it (the part after the protocol column's length,
// e.g. "<- U (STARTDT act)" or "-> I (0,0) ASDU=1 M_ME_NC_1 Spont IOA=100"); a line that holds
// "Malformed", "Expert" or "reassembled" marks a fault. dissector: "iec60870_104",
// "iec60870_101", "iec60870_5_103", ... for the port; empty: the port's own.
inline std::vector<std::string> tshark_lines(const std::vector<wire_frame>& frames,
                                             const std::string& dissector, int port = 2404) {
  temp_dir dir;
  {
    std::ofstream hex_file(dir.file("frames.txt"));
    for (const wire_frame& f : frames) {
      // "I" marks a frame from 40000 to the port, "O" the other way.
      hex_file << (f.to_port ? "I" : "O") << "\n000000";
      for (uint8_t b : f.data) {
        static const char digits[] = "0123456789abcdef";
        hex_file << ' ' << digits[b >> 4] << digits[b & 15];
      }
      hex_file << "\n";
    }
  }
  const std::string pcap = dir.file("frames.pcap");
  command_output("/usr/bin/text2pcap -q -D -4 127.0.0.1,127.0.0.1 -T 40000," +
                 std::to_string(port) + " '" + dir.file("frames.txt") + "' '" + pcap +
                 "' 2>/dev/null");
  std::string cmd = "/usr/bin/tshark -r '" + pcap + "'";
  if (!dissector.empty()) cmd += " -d tcp.port==" + std::to_string(port) + "," + dissector;
  const std::string out = command_output(cmd + " 2>&1");
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Running as user") != std::string::npos) continue;
    // The summary follows the protocol name and the frame length: keep it from its direction
    // arrow on (past the address columns), else the whole line.
    size_t at = std::string::npos;
    for (const char* a : {" <- ", " -> "}) {
      const size_t p = line.find(a, 40);
      if (p != std::string::npos && (at == std::string::npos || p < at)) at = p;
    }
    std::string summary = at == std::string::npos ? line : line.substr(at + 1);
    while (!summary.empty() && summary.back() == ' ') summary.pop_back();
    lines.push_back(summary);
  }
  return lines;
}

// True when a summary line shows a fault of the frame.
inline bool tshark_fault(const std::string& line) {
  return line.find("Malformed") != std::string::npos || line.find("Expert") != std::string::npos ||
         line.find("reassembled") != std::string::npos;
}

}  // namespace tm_test

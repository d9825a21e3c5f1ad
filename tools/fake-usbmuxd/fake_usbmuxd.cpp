// A stand-in for the usbmuxd service, for tests: a Unix-socket server speaking the plist
// protocol (16-byte little-endian header {length, version 1, message 8, tag}, then an XML
// plist). Clients reach it through USBMUXD_SOCKET_ADDRESS=UNIX:<path>.
//
//   fake-usbmuxd --socket <path>
//
// Commands, one per line on standard input:
//   attach <id> <USB|Network> [serial]   announce a device to every listener (and to later ones)
//   detach <id>                          withdraw a device (also one never announced)
//   map <id> <device-port> <local-port>  a Connect to that device port tunnels to 127.0.0.1:<local-port>
//   quit                                 end (so does the end of standard input)
// Reports, one per line on standard output:
//   ready | listeners <n> | connect <id> <port> ok|refused

#include <arpa/inet.h>
#include <netinet/in.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One thread and one poll loop serve the listening socket, standard input, the clients and their
// tunnels, so the globals need no lock. Commands change the devices and the port map, which later
// requests read. A client's bytes gather in its buffer until a whole packet can be cut off; after
// a successful Connect the same socket becomes a raw pipe to the tunnel. Closing a client only
// marks it with -1, and the entry is removed at the end of the pass, since the pass works with
// indexes into the list.
constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kMaxPacket = 1 << 20;
constexpr uint32_t kPlistMessage = 8;
constexpr int kResultOk = 0, kResultBadCommand = 1, kResultBadDevice = 2, kResultRefused = 3;

struct Device {
  uint32_t id;
  std::string type;
  std::string serial;
};

struct Client {
  int fd = -1;
  std::string in;
  bool listening = false;
  int tunnel = -1;  // TCP socket to the device side once connected
};

std::vector<Device> devices;
// Keyed by device id and device port in host byte order. An entry may be made before its device is
// attached and stays after a detach.
std::map<std::pair<uint32_t, uint16_t>, uint16_t> portMap;
std::vector<Client> clients;

void report(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Standard output is buffered when it is a pipe, so without the flush a test waiting for "ready"
  // would not see it.
  std::fflush(stdout);
}

bool writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    // send may take only part of the data, so the loop goes on from where it stopped; MSG_NOSIGNAL
    // turns a vanished peer into an error return.
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= size_t(n);
  }
  return true;
}

void putU32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}
uint32_t getU32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended over the higher
  // bytes. The caller makes sure four bytes are there.
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(s[at + i])) << (8 * i);
  return v;
}

// Takes over dict and frees it, so callers must not touch it afterwards. The length field counts
// the header too: 300 bytes of XML give 316.
bool sendPlist(int fd, plist_t dict, uint32_t tag) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  plist_free(dict);
  std::string packet;
  putU32(packet, kHeaderSize + length);
  putU32(packet, 1);
  putU32(packet, kPlistMessage);
  putU32(packet, tag);
  packet.append(xml, length);
  plist_to_xml_free(xml);
  return writeAll(fd, packet.data(), packet.size());
}

bool sendResult(int fd, uint32_t tag, int number) {
  plist_t d = plist_new_dict();
  plist_dict_set_item(d, "MessageType", plist_new_string("Result"));
  plist_dict_set_item(d, "Number", plist_new_uint(uint64_t(number)));
  return sendPlist(fd, d, tag);
}

bool sendAttached(int fd, const Device& device) {
  plist_t props = plist_new_dict();
  plist_dict_set_item(props, "ConnectionType", plist_new_string(device.type.c_str()));
  plist_dict_set_item(props, "DeviceID", plist_new_uint(device.id));
  plist_dict_set_item(props, "LocationID", plist_new_uint(0));
  plist_dict_set_item(props, "ProductID", plist_new_uint(0x12a8));
  plist_dict_set_item(props, "SerialNumber", plist_new_string(device.serial.c_str()));
  if (device.type == "Network") {
    const char address[16] = {0x10, 0x02, 0, 0, 127, 0, 0, 1};  // sockaddr_in as the service sends it
    plist_dict_set_item(props, "NetworkAddress", plist_new_data(address, sizeof address));
  }
  plist_t d = plist_new_dict();
  plist_dict_set_item(d, "MessageType", plist_new_string("Attached"));
  plist_dict_set_item(d, "DeviceID", plist_new_uint(device.id));
  // From here props belongs to d and is freed with it in sendPlist.
  plist_dict_set_item(d, "Properties", props);
  return sendPlist(fd, d, 0);
}

bool sendDetached(int fd, uint32_t id) {
  plist_t d = plist_new_dict();
  plist_dict_set_item(d, "MessageType", plist_new_string("Detached"));
  plist_dict_set_item(d, "DeviceID", plist_new_uint(id));
  return sendPlist(fd, d, 0);
}

void reportListeners() {
  int n = 0;
  for (const Client& c : clients)
    if (c.fd >= 0 && c.listening) ++n;
  report("listeners " + std::to_string(n));
}

void closeClient(Client& c) {
  // Remembered before it is cleared, because the new count must leave this client out. A second
  // call finds -1 in both descriptors and does nothing.
  bool wasListening = c.listening;
  if (c.fd >= 0) ::close(c.fd);
  if (c.tunnel >= 0) ::close(c.tunnel);
  c.fd = c.tunnel = -1;
  c.listening = false;
  if (wasListening) reportListeners();
}

// A missing key or one that is not an integer gives 0.
uint64_t uintItem(plist_t dict, const char* key) {
  uint64_t v = 0;
  plist_t item = plist_dict_get_item(dict, key);
  if (item && plist_get_node_type(item) == PLIST_UINT) plist_get_uint_val(item, &v);
  return v;
}

int connectLocal(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Handles one whole request; false closes the client.
bool handleRequest(Client& c, uint32_t tag, const std::string& body) {
  plist_t dict = nullptr;
  plist_from_xml(body.data(), uint32_t(body.size()), &dict);
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) {
    if (dict) plist_free(dict);
    return sendResult(c.fd, tag, kResultBadCommand);
  }
  std::string type;
  if (plist_t t = plist_dict_get_item(dict, "MessageType"); t && plist_get_node_type(t) == PLIST_STRING) {
    char* s = nullptr;
    plist_get_string_val(t, &s);
    if (s) type = s;
    std::free(s);
  }
  bool ok = true;
  if (type == "Listen") {
    // The result goes out before the device list, so the client gets the answer to its request
    // ahead of the first event.
    ok = sendResult(c.fd, tag, kResultOk);
    c.listening = ok;
    for (const Device& d : devices)
      if (ok) ok = sendAttached(c.fd, d);
    reportListeners();
  } else if (type == "Connect") {
    uint32_t id = uint32_t(uintItem(dict, "DeviceID"));
    // The client sends the port in network byte order inside a plain integer. On a little-endian
    // machine port 4747 (0x128B) arrives as 35602 (0x8B12), and ntohs turns it back.
    uint16_t port = ntohs(uint16_t(uintItem(dict, "PortNumber")));
    bool known = false;
    for (const Device& d : devices) known = known || d.id == id;
    auto mapped = portMap.find({id, port});
    // The local connection is tried only for an attached device with a mapping. An unknown device
    // is answered with kResultBadDevice; a missing mapping or a failed local connection with
    // kResultRefused.
    int fd = known && mapped != portMap.end() ? connectLocal(mapped->second) : -1;
    report("connect " + std::to_string(id) + " " + std::to_string(port) + (fd >= 0 ? " ok" : " refused"));
    if (fd < 0) {
      ok = sendResult(c.fd, tag, known ? kResultRefused : kResultBadDevice);
    } else {
      c.tunnel = fd;
      ok = sendResult(c.fd, tag, kResultOk);
    }
  } else {
    ok = sendResult(c.fd, tag, kResultBadCommand);
  }
  plist_free(dict);
  return ok;
}

// Takes whole requests from the client's input; what follows a successful Connect belongs
// to the tunnel.
bool takeRequests(Client& c) {
  while (c.tunnel < 0 && c.in.size() >= kHeaderSize) {
    uint32_t length = getU32(c.in, 0);
    // A length below 16 would wrap around in the body size computed below, and the upper limit
    // bounds how long a packet is waited for. Either one closes the client.
    if (length < kHeaderSize || length > kMaxPacket) return false;
    // The packet is not complete yet; true keeps the client and its bytes until the next read.
    if (c.in.size() < length) return true;
    uint32_t tag = getU32(c.in, 12);
    std::string body = c.in.substr(kHeaderSize, length - kHeaderSize);
    c.in.erase(0, length);
    if (!handleRequest(c, tag, body)) return false;
  }
  // Bytes that arrived in the same read behind the Connect packet are passed on here, as are all
  // later reads once the tunnel is open.
  if (c.tunnel >= 0 && !c.in.empty()) {
    if (!writeAll(c.tunnel, c.in.data(), c.in.size())) return false;
    c.in.clear();
  }
  return true;
}

// Returns false for "quit" alone; an empty line or an unknown verb is ignored.
bool command(const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  if (verb == "quit") return false;
  if (verb == "attach") {
    Device d{0, "USB", ""};
    words >> d.id >> d.type >> d.serial;
    if (d.serial.empty()) d.serial = "fake-" + std::to_string(d.id);
    devices.push_back(d);
    for (Client& c : clients)
      if (c.fd >= 0 && c.listening && !sendAttached(c.fd, d)) closeClient(c);
  } else if (verb == "detach") {
    uint32_t id = 0;
    words >> id;
    for (size_t i = 0; i < devices.size(); ++i)
      if (devices[i].id == id) {
        devices.erase(devices.begin() + long(i));
        break;
      }
    // Sent whether or not a device was erased above, so a test can withdraw an id that was never
    // attached.
    for (Client& c : clients)
      if (c.fd >= 0 && c.listening && !sendDetached(c.fd, id)) closeClient(c);
  } else if (verb == "map") {
    uint32_t id = 0;
    unsigned devicePort = 0, localPort = 0;
    words >> id >> devicePort >> localPort;
    portMap[{id, uint16_t(devicePort)}] = uint16_t(localPort);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string path;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--socket") == 0) path = argv[i + 1];
  sockaddr_un address{};
  // The path must be shorter than sun_path, so that a zero byte of the cleared address remains
  // behind it.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "usage: fake-usbmuxd --socket <path>\n");
    return 2;
  }
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server, 16) != 0) {
    std::perror("fake-usbmuxd");
    return 1;
  }
  report("ready");

  std::string pending;  // partial command line
  for (bool running = true; running;) {
    // Slot 0 is the server and slot 1 standard input; clients and tunnels follow from 2, so
    // owners[k - 2] always belongs to fds[k].
    std::vector<pollfd> fds{{server, POLLIN, 0}, {0, POLLIN, 0}};
    std::vector<std::pair<size_t, bool>> owners;  // client index, tunnel side
    for (size_t i = 0; i < clients.size(); ++i) {
      if (clients[i].fd < 0) continue;
      fds.push_back({clients[i].fd, POLLIN, 0});
      owners.push_back({i, false});
      if (clients[i].tunnel >= 0) {
        fds.push_back({clients[i].tunnel, POLLIN, 0});
        owners.push_back({i, true});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      // Joins the poll list on the next pass. The vector may move its elements here, which is why
      // owners holds indexes and not pointers.
      if (fd >= 0) clients.push_back(Client{fd, {}, false, -1});
    }
    // Handled ahead of the clients, so a command read in this pass already applies to requests
    // read in it. A closed pipe may raise POLLHUP alone; read then returns 0 and ends the program.
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[4096];
      ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, size_t(n));
      // One read may bring several commands or half of one; the unfinished rest waits in pending.
      for (size_t nl; running && (nl = pending.find('\n')) != std::string::npos;) {
        running = command(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    for (size_t k = 2; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Client& c = clients[owners[k - 2].first];
      bool tunnelSide = owners[k - 2].second;
      int from = tunnelSide ? c.tunnel : c.fd;
      // A command or the client's other socket may have closed it earlier in this pass.
      if (from < 0) continue;
      char buffer[65536];
      ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      // The end of either side closes both, so a half-closed connection is not kept open.
      if (n <= 0) {
        closeClient(c);
        continue;
      }
      if (tunnelSide) {
        if (!writeAll(c.fd, buffer, size_t(n))) closeClient(c);
      } else {
        c.in.append(buffer, size_t(n));
        if (!takeRequests(c)) closeClient(c);
      }
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
  }
  for (Client& c : clients) closeClient(c);
  ::close(server);
  ::unlink(path.c_str());
  return 0;
}

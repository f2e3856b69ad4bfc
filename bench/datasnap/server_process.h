#pragma once
// A DataSnap server in a process of its own, for the benchmarks: what it holds (memory, threads)
// is measured apart from the client, and the client's work never shares its memory.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "datasnap/datasnap.h"

namespace zuzudid::bench {

struct ServerChild {
  pid_t pid = -1;
  int control = -1;  // closing it stops the server
  std::uint16_t port = 0;
};

// Forks a server on a free loopback port, open to 127.0.0.0/8 and logging nothing; configure
// publishes its methods and may change its options. Returns once it listens.
inline ServerChild startServerProcess(
    const std::function<void(datasnap::MethodTable&, datasnap::ServerOptions&)>& configure) {
  int portPipe[2], controlPipe[2];
  if (pipe(portPipe) != 0 || pipe(controlPipe) != 0) std::exit(2);
  const pid_t pid = fork();
  if (pid == 0) {
    close(portPipe[0]);
    close(controlPipe[1]);
    auto table = std::make_shared<datasnap::MethodTable>();
    datasnap::ServerOptions o;
    o.listenAddress = "127.0.0.1";
    o.port = 0;
    o.allowedNetworks = {NetworkRange::parse("127.0.0.0/8")};
    o.log = [](datasnap::LogLevel, const std::string&) {};
    configure(*table, o);
    datasnap::Server server(table, o);
    server.start();
    std::uint16_t port = server.port();
    if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(3);
    char c;
    while (read(controlPipe[0], &c, 1) > 0) {
    }
    server.stop();
    _exit(0);
  }
  close(portPipe[1]);
  close(controlPipe[0]);
  ServerChild child;
  child.pid = pid;
  child.control = controlPipe[1];
  if (read(portPipe[0], &child.port, sizeof child.port) != sizeof child.port) std::exit(4);
  close(portPipe[0]);
  return child;
}

// Stops the server and waits for its process to end.
inline void stopServerProcess(ServerChild& child) {
  close(child.control);
  int status = 0;
  waitpid(child.pid, &status, 0);
}

}  // namespace zuzudid::bench

#pragma once
// The system's socket and address headers: Winsock's on Windows, the POSIX ones elsewhere. The
// calls they declare (inet_pton, inet_ntop, the sockaddr types) are the same on both.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

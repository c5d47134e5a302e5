// Process-wide state of the bridge: every item lives for the whole process, grouped by owner.
#pragma once

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <linux/can.h>
#include <pthread.h>
#include <termios.h>

#include "bus_state.h"
#include "klipper/generic/can_fd_support.h"

// What the bridge has done, for a user to read beside Klipper's own statistics: printed on
// SIGUSR1 and at exit by the main thread. Each counter is written by one thread with a plain
// load and store (no lock, no system call), except the two sends ones, which both relay threads
// add to.
struct Counters {
    // Transmit thread.
    std::atomic<uint64_t> blocksToMcu;    // the host's blocks the socket took as frames for the MCU
    std::atomic<uint64_t> resyncBytes;    // bytes from the host that formed no block, dropped (not its connect sequence)
    std::atomic<uint64_t> sessions;       // client sessions: a client seen holding the free port, or that wrote to it
    // Receive thread. A block counts once written whole to the pty.
    std::atomic<uint64_t> blocksToHost;    // the MCU's blocks with content written for the host
    std::atomic<uint64_t> emptiesRelayed;  // the MCU's empty blocks written for the host
    std::atomic<uint64_t> emptiesAdded;    // empty blocks the bridge added after a reply, written
    std::atomic<uint64_t> ptyFullDropped;  // blocks for the host dropped: no room in the pty within the wait
    std::atomic<uint64_t> emptiesConsumed; // the MCU's empty blocks an added one stood for
    std::atomic<uint64_t> framesNoClient;  // the MCU's frames dropped while no client had the port
    std::atomic<uint64_t> kernelDropped;   // frames the kernel dropped from the full receive queue
    std::atomic<uint64_t> interfaceLost;   // times the interface went away
    std::atomic<uint64_t> interfaceBack;   // times it came back and the socket was bound again
    std::atomic<int> busCondition{0};      // bus_condition as last reported (0: unknown)
    std::atomic<int> txErrors{-1};         // the controller's transmit error count, -1 while not told
    std::atomic<int> rxErrors{-1};         // its receive error count, -1 while not told
    std::atomic<uint64_t> busOffs;         // entries into bus-off
    std::atomic<uint64_t> passiveEntries;  // entries into error-passive
    std::atomic<uint64_t> unackedTx;       // transmissions no node acknowledged
    // Both relay threads.
    std::atomic<uint64_t> sendRetried; // frames that found no room and went out after a wait
    std::atomic<uint64_t> sendGivenUp; // frames given up (refused, or no room in time)
};
extern Counters counters;

// Written once by main while reading the argument, read-only afterwards.
extern char portName[30];      // interface part of the argument, as typed
extern char portNameUpper[30]; // portName in capitals, for the link path
extern char mcuNr[20];         // address part of the argument, as typed
extern uint8_t mcuAddress;     // the MCU's node address
extern char ttyName[30];       // link path, e.g. /tmp/ttyCAN0MCU1

// Where lines go, made by outputInit before the workers start; indexed by stream 1 and 2.
extern int outFd[3];       // non-blocking description of the stream (the stream itself when it cannot wait)
extern bool outIsSocket[3]; // the stream is a socket: each send says MSG_DONTWAIT

// Main thread: set before the workers start, cleared by the handler of an ending signal.
extern std::atomic<int> running;
extern volatile sig_atomic_t endSignal; // the signal that ended the wait: SIGINT, SIGTERM or SIGHUP
extern sigset_t waitMask; // signal mask of main's wait, the one place the handled signals are taken (blocked elsewhere)
extern int notifySock; // datagram socket of a READY=1 that found the manager's queue full; -1 when none waits
extern volatile sig_atomic_t countersAsked; // set by the SIGUSR1 handler, cleared by main as it prints
extern int linkLock; // the lock file beside ttyName, locked and kept open for the bridge's life; -1 without

// Written by CanSockInit before the workers start; sock is closed by CanSockClose.
// CAN raw socket, non-blocking; receive thread reads and acks, transmit thread sends. When an
// interface of portName returns, the receive thread binds the same socket to it again.
extern int sock;
extern int linkEvents; // rtnetlink socket subscribed to link events; read by the receive thread
extern int sockIfindex; // interface sock is bound to, 0 while none of portName exists; receive thread's after start-up
extern int sockMtu;     // MTU of that interface as last seen, 0 before the first look; owned as sockIfindex
extern int Inotify;   // inotify instance, non-blocking and close-on-exec
extern int stopEvent; // eventfd, written once by CanSockClose and never drained: wakes every waiter for good
extern int activeEvent; // eventfd, written by the watch thread on each open of the port, drained by the transmit thread
extern pthread_t RxTh, TxTh, IxTh;
extern bool RxStarted, TxStarted, IxStarted; // which handles hold a thread to join

// Stop requests, set only by the shutdown sequence.
extern std::atomic<int> threadexit;   // receive thread
extern std::atomic<int> threadexitTx; // transmit thread
extern std::atomic<int> threadexitIx; // watch thread

// Pseudo-terminal, made by CanVport on the main thread.
extern int fd;   // master, non-blocking; read by the transmit thread, written by the receive thread
extern int sfd;  // slave, closed (-1) once CanVport set the port up: the master hangs up while no client has it
extern struct termios ti; // attributes the pty is made with: all zero (raw)
extern int res;           // result of the latest port set-up step
extern char ptyPath[PATH_MAX]; // the slave device the link names, e.g. /dev/pts/3; empty until made
// Watch descriptor of the pty's slave device within Inotify. CanVport stores it after the
// workers have started; atomic so that the watch thread, comparing each event with it, also sees the pty set up before.
extern std::atomic<int> watch;
// Watch descriptor of the link's directory within Inotify, stored by CanVport once the link is
// made; the watch thread puts back a link another process removed or re-pointed.
extern std::atomic<int> linkWatch;

// Watch thread.
extern char ev_buf[32768]; // inotify event records

// Transmit thread.
// 1 while a client has the port open, as the master tells after each open; written only by the
// transmit thread, read by the receive thread too.
extern std::atomic<int> active;
extern std::atomic<unsigned> clientSession; // counts the sessions active has begun; read by the receive thread too
// Bytes read from the master, not yet framed: room for the longest write Klipper's host makes
// (twelve 64-byte blocks) after an unfinished block, so one read takes what one write gave.
extern uint8_t input_buf[1024];
extern int input_pos;            // bytes held in input_buf
extern uint8_t need_sync;        // block reader lost the boundaries: skip to the next sync byte
// Frames of the blocks of one read, sent together (a full array goes out before the next block).
extern struct canfd_frame frameOut[32];
extern unsigned framesOut;       // frames composed in frameOut, not yet sent
extern can_fd_frame mcuCanFrame; // identifier being composed for frameOut
extern bool sessionCut;          // the last client hung up while frames waited for the bus

// What the send path has told of, as bits of sendTold; each is cleared, with its line, by the next frame that goes out.
enum send_told : unsigned {
    send_stalled = 1, // the bus has taken no frame for a while
    send_down = 2,    // the interface is down: frames are given up
};
// Both relay threads: the send_told bits told and not yet over; the counters line shows them.
extern std::atomic<unsigned> sendTold;
extern std::atomic<long long> sendDownToldMs; // when send_down was last told (monotonic ms): at most one such line a second

// Receive thread.
extern BusHealth busHealth; // the bus's condition from error frames and link messages, and the last line told
constexpr unsigned rxBurst = 32; // the most frames taken off the socket with one call
// Bytes for the master of the frames of one call: per frame a block and its empty block (64 + 5 + 5 bytes at most).
extern uint8_t encodeBuffer[rxBurst * 74];
// Sequence byte of the last empty block the host read whole, -1 before the first and at the
// start of each client session: a new client has read none.
extern int lastEmptySeq;
// Sequence byte of the last empty block the bridge added after a reply and the host read whole,
// while the MCU's own empty block for that reply has not come; -1 when none is awaited. The MCU's
// empty block that repeats it is consumed: the host has had that acknowledgement already. Dropped
// at the start of each client session: the new client has had no companion, and the MCU's first
// empty block for it (its NAK of the new client's sequence) must reach it.
extern int pendingCompanionSeq;
extern unsigned ackSession; // the clientSession the two above belong to

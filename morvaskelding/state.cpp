// Definitions of the bridge's process-wide state; state.h says who owns what.
#include "state.h"

// Gives the state shared by the threads its storage and starting values: items without an
// initializer start at zero, so no stop is requested and no client is present, while -1 marks a
// descriptor not yet open.
Counters counters;

char portName[30];
char portNameUpper[30];
char mcuNr[20];
uint8_t mcuAddress;
char ttyName[30];

int outFd[3] = {0, 1, 2};
bool outIsSocket[3];

std::atomic<int> running;
volatile sig_atomic_t endSignal = SIGINT;
sigset_t waitMask;
int notifySock = -1;
volatile sig_atomic_t countersAsked;
int linkLock = -1;

int sock = -1;
int linkEvents = -1;
int sockIfindex;
int sockMtu;
int Inotify = -1;
int stopEvent = -1;
int activeEvent = -1;
pthread_t RxTh, TxTh, IxTh;
bool RxStarted, TxStarted, IxStarted;

std::atomic<int> threadexit;
std::atomic<int> threadexitTx;
std::atomic<int> threadexitIx;

int fd = -1;
int sfd = -1;
struct termios ti;
int res;
char ptyPath[PATH_MAX];
std::atomic<int> watch = -1;
std::atomic<int> linkWatch = -1;

char ev_buf[32768];

std::atomic<int> active;
std::atomic<unsigned> clientSession;
uint8_t input_buf[1024];
int input_pos;
uint8_t need_sync;
struct canfd_frame frameOut[32];
unsigned framesOut;
can_fd_frame mcuCanFrame;
bool sessionCut;

std::atomic<unsigned> sendTold;
// Starts 1000 seconds before the monotonic clock's zero, so the one-line-a-second limit cannot
// hold back the first report, even just after boot.
std::atomic<long long> sendDownToldMs{-1000000};
BusHealth busHealth;
uint8_t encodeBuffer[rxBurst * 74];
// A sequence byte is 0 to 255, so -1 can equal none.
int lastEmptySeq = -1;
int pendingCompanionSeq = -1;
unsigned ackSession;

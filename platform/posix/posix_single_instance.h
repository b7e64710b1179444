// The running instance's end of the single-instance rule: the socket that
// later launches knock on. Nobody listens on a thread of its own; the
// dialog waits on this socket beside the terminal.
#pragma once

// The listening socket, -1 before PlatformBringRunningInstanceForward made
// this process the running instance, or when no socket could be had.
int SingleInstanceListenFd();
// Accepts every knock waiting, without waiting for more. Gives how many
// came from launches of this user; knocks of other users are dropped.
int SingleInstanceTakeKnocks();

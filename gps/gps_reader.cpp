/*
 * Runs the reader thread's loop: each block read from the port is framed, its complete sentences
 * go to DispatchSentence, and newly stored fix sentences are then stamped.
 */
#include <cstring>

#include "gps/atomic_member.h"
#include "gps/gps_port.h"
#include "gps/gps_state.h"
#include "gps/nmea_fields.h"
#include "gps/sentence_framing.h"

long ReadGpsBlock(char* readArea) {
    if (gpsPort == kNoPort) return 0;
    long count = PlatformReadPort(gpsPort, readArea, kBlockLimit);
    if (count < 0) count = 0;
    if (count > static_cast<long>(kBlockLimit)) count = static_cast<long>(kBlockLimit);
    readArea[count] = '\0';
    return count;
}

uint32_t GpsReaderThread(void*) {
    ReaderState state;
    state.carried = 0;
    state.sink = DispatchSentence;
    while (LoadWhole(&readerStop) == 0) {
        // ReadGpsBlock leaves the area untouched when there is no port; the zeros then keep the
        // previous block from being framed again.
        std::memset(state.readArea, 0, kBlockLimit);
        long count = ReadGpsBlock(state.readArea);
        FrameBlock(&state);
        // One clock read per block that stored a GGA or an RMC.
        if (gpsUnstamped != 0) StampStoredSentences(PlatformNowMs());
        if (count == 0) PlatformSleep(kIdleReadPauseMs);
    }
    return 0;
}

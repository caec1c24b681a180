// The TPACKET_V3 receive rings of the namespaces (packet_rx.cc reads them): set-up on an
// AF_PACKET socket bound to no device, the walk over the blocks the kernel hands over, the
// progress of that walk published for the receive-backlog hook (platform/rx_backlog.h), and the
// ring worker that unmaps and closes retired rings.
//
// Setting up a ring (PACKET_RX_RING) and closing one each wait for an RCU grace period in the
// kernel, tens of milliseconds on a busy machine, which would stall the other namespaces a
// receive thread serves. So a receive thread never closes a ring: it retires it, and after its
// event batch (which may still name the ring) hands it to the ring worker, an ordinary thread
// that unmaps and closes it.
//
// The backlog: a frame waits for the receive thread in a block the kernel handed over
// (TP_STATUS_USER) from next_block on, past the `progress` the thread made in the first of
// them, or in the block the kernel is still filling (the first one after them), which it hands
// over when the block is full or 1 ms after it opened it. Each frame carries the kernel's
// CLOCK_REALTIME timestamp of its reception. The receive thread zeroes the frames of a block
// before it gives the block back, so that a frame the kernel is still writing reads as not yet
// received (timestamp 0) rather than as a stale frame of the block's previous round.
#pragma once

#include <linux/filter.h>
#include <linux/if_packet.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/linux/runtime.h"
#include "platform/net.h"

namespace lumo::plat::linux_backend {

struct packet_rx;

// What a receive thread's epoll events point at.
enum class source_kind { ring, rtnl, command };

struct io_source {
    source_kind kind;
};

inline constexpr unsigned k_block_size = 1u << 16;

// Locking: the receive thread that serves the ring's namespace reads it and owns its fields;
// the backlog hook reads next_block and progress (and the mapped blocks) under the registry's
// lock, which keeps a registered ring mapped.
struct ring : io_source {
    packet_rx *owner = nullptr;  // the namespace's receive path
    const net *ns = nullptr;
    bool aggregates = false;  // the second ring: passes on bonds and teams, PACKET_ORIGDEV
    unsigned index = 0;       // in the namespace's fanout group of main rings (logs only)
    bool fanout = false;
    int fd = -1;
    unsigned char *map = nullptr;
    std::atomic<unsigned> next_block{0};  // written by the receive thread only
    // How far the receive thread got in the block at next_block: that block's sequence number
    // (its low 48 bits) above the number of its frames handled (16 bits). Released after each
    // frame, read by the receive-backlog hook.
    std::atomic<uint64_t> progress{0};
    bool closed = false;
    unsigned blocks = 0;            // of k_block_size bytes each (lumod's --rx-ring-kib)
    uint64_t drops_checked_ns = 0;  // when the kernel's drop count was last read
    // The kernel's statistics of the ring summed over its reads (each read resets them): frames
    // that passed the filter, and those of them dropped because the ring was full.
    uint64_t frames_total = 0;
    uint64_t drops_total = 0;
    ring *registry_next = nullptr;  // under the registry's lock
    // The receive-backlog hook's index of the frames it has read, so that the expiries of many
    // sessions read each frame once instead of each walking every waiting frame. Under the
    // registry's lock.
    struct backlog_index;
    backlog_index *backlog = nullptr;
};

// Opens a ring of namespace `ns` bound to no device, with the filter attached (and outgoing
// frames ignored where the kernel can), and lists it for the backlog hook: the main ring, or
// with `aggregates` the ring of the bonds and teams (PACKET_ORIGDEV). 0 or a negative errno.
//
// `fanout`: null for a ring of its own; else the ring joins the namespace's fanout group of
// main rings (the kernel picks the ring by the CPU a frame arrives on), made by the first
// ring opened with *fanout < 0, which stores the group's id there. `index` numbers the rings
// of the group in the logs.
[[nodiscard]] int open_ring(net *ns, packet_rx *owner, bool aggregates,
                            const std::vector<sock_filter> &filter, ring **out,
                            int *fanout = nullptr, unsigned index = 0);

// Takes a ring out of use: out of the backlog hook's registry, its statistics logged (what
// reached the ring in its life, so that what lumod handled can be checked against it), marked
// closed. The caller takes it out of its epoll set.
void detach_ring(ring *r);
// Unmaps, closes and frees a detached ring at once (the close waits for a grace period).
void free_ring(ring *r);
// Hands a detached ring to the ring worker (started if needed), or frees it at once while the
// worker is stopped.
void close_ring_later(ring *r);
// Stops the ring worker once its jobs are done; until resume_ring_worker() rings handed to it
// are freed at once by the caller.
void stop_ring_worker();
void resume_ring_worker();

// How far ahead of the frame it handles the receive thread looks (the prefetch hook's
// distance): two frames, one for the engine to fetch a session's bucket, one for the record.
inline constexpr uint32_t k_ring_ahead = 2;

// Handles the frames of the blocks the kernel handed over, in order, with handle(r, frame,
// ahead), `ahead` being the frame of the same block k_ring_ahead places later (null near a
// block's end), which the handler may look at but not handle; publishes the progress after each
// frame and gives each block back; stops at the first block the kernel still fills, or when the
// ring is closed meanwhile. Logs, at most once a second, the frames the kernel dropped because the
// ring was full. Between blocks the reader's turn is checked (a long backlog yields to the timers).
void read_ring(ring *r, void (*handle)(ring *, const tpacket3_hdr *, const tpacket3_hdr *),
               fifo_turn *turn);

// Frames the kernel dropped because the ring was full are lost without a trace otherwise:
// their count is read (and reset) at most once a second, and logged when there were any.
// read_ring() does it for the ring it reads; the other rings of a fanout group are reported
// with it, since the frames after a burst may all go to another ring.
void report_ring_drops(ring *r);
// The receive-backlog hook (platform/rx_backlog.h): whether the rings of namespace `ns` hold
// frames of the session received at or before the jiffy `expires` and not handled yet.
[[nodiscard]] uint8_t rings_pending(const net *ns, uint32_t discriminator, int member_ifindex,
                                    unsigned long expires);

}  // namespace lumo::plat::linux_backend

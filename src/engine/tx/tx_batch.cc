// Gathered sends of a wheel walk: copying, sending per socket, and the per-packet accounting.
#include "engine/tx/tx_batch.h"

#include <cstring>

#include "engine/core/params.h"
#include "engine/core/trace.h"
#include "engine/tx/tx_packet.h"
#include "engine/tx/tx_stats.h"

namespace lumo {

bool tx_batch_add(tx_batch *b, tx_packet *packet, plat::socket *sock, const plat::send_desc &desc) {
    if (tx_batch_full(b) || desc.len > TX_BATCH_DATA_MAX || desc.namelen > TX_BATCH_NAME_MAX ||
        desc.controllen > TX_BATCH_CONTROL_MAX) {
        return false;
    }
    tx_batch_entry &e = b->entries[b->count];
    plat::send_desc &d = b->descs[b->count];
    e.packet = packet;
    e.sock = sock;
    // The copied descriptor still points at the caller's buffers, so each non-empty part is copied
    // into the entry and its pointer redirected there; the send happens after this call returns.
    d = desc;
    if (desc.namelen != 0) {
        std::memcpy(e.name, desc.name, desc.namelen);
        d.name = e.name;
    }
    if (desc.controllen != 0) {
        std::memcpy(e.control, desc.control, desc.controllen);
        d.control = e.control;
    }
    std::memcpy(e.data, desc.data, desc.len);
    d.data = e.data;
    b->count++;
    return true;
}

void tx_batch_send(tx_batch *b) {
    unsigned i = b->sent;
    while (i < b->count) {
        plat::socket *sock = b->entries[i].sock;
        unsigned end = i + 1;
        // Only neighbours are joined, which keeps the order of the sends: sockets A, A, B, A make
        // three calls, for entries 0-1, 2 and 3.
        while (end < b->count && b->entries[end].sock == sock) {
            end++;
        }
        plat::kernel_sendmsg_batch(sock, &b->descs[i], end - i, &b->results[i]);
        i = end;
    }
    // A repeated call, such as the one from tx_batch_finish, then starts past these entries and
    // sends none twice.
    b->sent = b->count;
}

void tx_batch_finish(tx_batch *b) {
    tx_batch_send(b);
    for (unsigned i = 0; i < b->count; i++) {
        const int sent = b->results[i];
        // A short count fails like a negative result: 60 sent of 66 is an error. Whole sends take
        // no packet lock.
        if (sent >= 0 && static_cast<uint32_t>(sent) == b->descs[i].len) {
            continue;
        }
        tx_packet *packet = b->entries[i].packet;
        const uint32_t d = packet->discriminator;
        plat::spin_guard_bh guard(packet->lock);
        LUMO_TRACE(2, d, "lumo Tx (%u): Error Txing: %d", d, sent);
        packet->tx_errors++;
        if (toggle_BfdShmemStats_enabled) [[unlikely]] {
            write_nacre_tx_stats(packet);
        }
    }
    b->count = 0;
    // Left at 5, this would make the next batch's send skip its first five entries.
    b->sent = 0;
}

}  // namespace lumo

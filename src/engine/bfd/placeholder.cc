// Replaced by the packet and authentication sources.

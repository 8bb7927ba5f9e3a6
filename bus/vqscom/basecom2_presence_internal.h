// Presence of the network transport (own presence sent, peers' heard); folder-only.
#pragma once

namespace bc2 {

// The task that sends the own presence and times silent peers out.
void BC2_UDP_send();
// The task that hears the peers' presence.
void BC2_UDP_listen();

}  // namespace bc2

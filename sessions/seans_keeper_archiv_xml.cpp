// Archiv.xml: sessions waiting at a regular stop, resumed at the next start.
#include "sessions/seans_keeper.h"

namespace seans_keeper_ {

void seans_keeper::save_archive() {}

void seans_keeper::load_archive()
{
    if (stopping && stopping->load())
        throw conveer_stop_except();
}

}  // namespace seans_keeper_

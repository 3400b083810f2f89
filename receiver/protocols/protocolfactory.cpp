/*
 * Maps protocol type codes 1..8 to a new codec created with the given parent; any other code gives
 * nullptr, which callers must check. Types 3, 5 and 6 share the Surgard codec, and types 4 and 7
 * share the Ademco one.
 */
#include "baseprotocol.h"

#include "ademco_protocol.h"
#include "ko_protocol.h"
#include "meian_protocol.h"
#include "surgard_protocol.h"
#include "uo_protocol.h"

BaseProtocol *createProtocol(int type, QObject *parent)
{
    switch (type) {
    case 1:
        return new PROTO_UOO::UO_Protocol(parent);
    case 2:
        return new PROTO_KO::KO_Protocol(parent);
    case 3:
    case 5:
    case 6:
        // The station-line variant is the type code itself.
        return new PROTO_PCN::SURGARD_Protocol(type, parent);
    case 4:
    case 7:
        return new PROTO_PCN::ADEMCO_Protocol(type, parent);
    case 8:
        return new MEIAN_Protocol(parent);
    default:
        return nullptr;
    }
}

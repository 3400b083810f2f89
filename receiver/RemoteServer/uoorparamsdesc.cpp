/*
 * Implements the retry rule for a pending parameter image and the wire order of the streamed
 * fields; the two stream operators must list the fields in the same order.
 */
#include "uoorparamsdesc.h"

void UooRParamsDesc::nextWriteAttempt()
{
    ++writeLeft;
    // writeLeft counts failures: with a limit of 3, failures one to three restart the download
    // from the full image size, and the fourth clears the pending image and its time and resets
    // the counter.
    if (writeLeft <= MaxWriteAttempts) {
        state = PAR_STATE_WAIT_DWLD;
        leftToSend = localparams.size();
        return;
    }
    state = PAR_STATE_SYNCED;
    localparams.clear();
    localtime = QDateTime();
    writeLeft = 0;
    // Nothing is pending any more, so nothing is left to send.
    leftToSend = 0;
}

QDataStream &operator<<(QDataStream &out, const UooRParamsDesc &d)
{
    out << d.uoo << d.device << d.leftToSend << d.localparams << d.localtime << d.pversion
        << d.state << d.uooparams << d.uootime << d.writeLeft << d.flags;
    return out;
}

QDataStream &operator>>(QDataStream &in, UooRParamsDesc &d)
{
    in >> d.uoo >> d.device >> d.leftToSend >> d.localparams >> d.localtime >> d.pversion
       >> d.state >> d.uooparams >> d.uootime >> d.writeLeft >> d.flags;
    return in;
}

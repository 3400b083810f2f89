#ifndef VMPC_H
#define VMPC_H

#include <QtGlobal>

// The VMPC stream cipher with its key schedule for a key and an
// initialisation vector. One object holds the state of one frame operation;
// enciphering and deciphering are the same operation.
class Vmpc
{
public:
    // Runs the key schedule: 768 steps over the key, then 768 over the
    // vector with s carried over.
    void init(const quint8 *key, int keyLength, const quint8 *iv, int ivLength);

    // Output byte = input byte XOR the next keystream byte; `in` and `out`
    // may be the same buffer.
    void apply(const quint8 *in, quint8 *out, int length);

private:
    void schedule(const quint8 *bytes, int length);

    quint8 m_p[256];
    quint8 m_s = 0;
    quint8 m_n = 0;
};

#endif // VMPC_H

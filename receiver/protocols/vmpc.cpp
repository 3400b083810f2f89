/*
 * init sets P to the identity and schedules 768 rounds over the key, then 768 over the vector,
 * keeping s. apply changes s, n and P for every byte, so both sides need the same init and the
 * same order of bytes.
 */
#include "vmpc.h"

void Vmpc::schedule(const quint8 *bytes, int length)
{
    for (int m = 0; m < 768; ++m) {
        const quint8 i = quint8(m);
        // The key repeats cyclically: a 16-byte key is read 48 times.
        m_s = m_p[quint8(m_s + m_p[i] + bytes[m % length])];
        const quint8 t = m_p[i];
        m_p[i] = m_p[m_s];
        m_p[m_s] = t;
    }
}

void Vmpc::init(const quint8 *key, int keyLength, const quint8 *iv, int ivLength)
{
    for (int i = 0; i < 256; ++i)
        m_p[i] = quint8(i);
    m_s = 0;
    if (keyLength > 0)
        schedule(key, keyLength);
    if (ivLength > 0)
        schedule(iv, ivLength);
    m_n = 0;
}

void Vmpc::apply(const quint8 *in, quint8 *out, int length)
{
    for (int k = 0; k < length; ++k) {
        m_s = m_p[quint8(m_s + m_p[m_n])];
        const quint8 keystream = m_p[quint8(m_p[m_p[m_s]] + 1)];
        const quint8 t = m_p[m_n];
        m_p[m_n] = m_p[m_s];
        m_p[m_s] = t;
        ++m_n;
        out[k] = in[k] ^ keystream;
    }
}

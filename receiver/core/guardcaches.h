#ifndef GUARDCACHES_H
#define GUARDCACHES_H

#include <QByteArray>
#include <QtGlobal>

// The guard layer's caches of objects, devices and keys as the resource
// database operations keep them in step. Called in the GUI thread, after the
// database change has been committed.
class GuardCaches
{
public:
    virtual void updateUooCard(quint32 oldCard, quint32 newCard) = 0;
    virtual void updateKeysCard(quint32 oldCard, quint32 newCard) = 0;
    virtual void addNewKeyUser(qint32 id, quint32 card, quint32 uid, qulonglong key,
                               QByteArray map, quint8 groupid) = 0;
    virtual void updateKeyUser(qint32 id, quint32 card, quint32 uid, qulonglong key,
                               QByteArray map, quint8 groupid) = 0;
    virtual void updateKeyMap(qint32 id, QByteArray map) = 0;
    virtual void removeKeyUser(qint32 id) = 0;
    virtual void removeObject(quint32 card) = 0;
    virtual void removeUoo(quint32 code) = 0;

protected:
    ~GuardCaches() = default;
};

#endif // GUARDCACHES_H

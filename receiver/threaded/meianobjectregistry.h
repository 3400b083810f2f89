#ifndef MEIANOBJECTREGISTRY_H
#define MEIANOBJECTREGISTRY_H

#include <QtGlobal>

// What the panel server asks of the guard logic's table of objects.
// Called from the panel worker's thread: implementations must be safe
// against the GUI thread's changes of that table.
class MeianObjectRegistry
{
public:
    // True when the object exists and is guarded by a security panel.
    virtual bool isPanelObject(quint32 objectNumber) = 0;

protected:
    ~MeianObjectRegistry() = default;
};

#endif // MEIANOBJECTREGISTRY_H

#ifndef OBJECTPROXYMODEL_H
#define OBJECTPROXYMODEL_H

#include <QSortFilterProxyModel>

class ResourceWin;

// The object list filtered by the resource window's state buttons; reads
// the buttons and the guard layer's state sets through its parent window.
// It does not sort. GUI thread.
class ObjectProxyModel : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit ObjectProxyModel(ResourceWin *parent);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    ResourceWin *window;
};

#endif // OBJECTPROXYMODEL_H

// 1-Wire checksums; filled in with the adapter layer.

tarvex-firma 2
version 5.0
serie 20261213105105
firma Mf2A/jZ1TwC7lNzyoZjDo12vutvBx13LbtyUSCmZk2vZhBag1S5vI6/zLiZ9i6NfCQt5rMdfCFbsQJ8Bn+1nDQ==

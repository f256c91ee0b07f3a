// Speaker on port E bit 5.
#ifndef SPEAKER_H
#define SPEAKER_H

extern "C" {
void Set_Speaker(void);
void Clr_Speaker(void);
void Test_Speaker(void);
}

#endif // SPEAKER_H
